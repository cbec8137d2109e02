#pragma once
// An owned COM interface pointer: released when it goes. The calls that
// hand one out write into `p`.

namespace velkrin::platform::win32 {

template <typename T>
struct Com {
  T* p = nullptr;
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p != nullptr) p->Release();
  }
};

}  // namespace velkrin::platform::win32
