#pragma once
// A system handle owned until it is closed or handed on. Both of the
// system's "no handle" values (null and INVALID_HANDLE_VALUE) are never closed.
#include <windows.h>

#include <utility>

namespace velkrin::platform::win32 {

struct OwnedHandle {
  HANDLE h = nullptr;
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE v) : h(v) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }
  void reset() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
  HANDLE release() { return std::exchange(h, nullptr); }
};

}  // namespace velkrin::platform::win32
