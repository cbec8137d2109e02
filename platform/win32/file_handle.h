#pragma once
// What an open file handle shows, for the file facility.
#include <windows.h>

#include <cstdint>
#include <expected>
#include <system_error>

#include "platform/file.h"

namespace velkrin::platform::win32 {

inline HANDLE handle_of(int fd) {
  return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd));
}
inline int fd_of(HANDLE h) {
  return h == INVALID_HANDLE_VALUE ? -1 : static_cast<int>(reinterpret_cast<std::intptr_t>(h));
}

// Every open shares read, write and delete: others may go on using, renaming
// and removing the file while the program holds it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// 100-nanosecond intervals between 1601 (the system's epoch) and 1970.
constexpr std::int64_t kEpochDifference = 116444736000000000;

// Kind, size, last-write time and identity of what the handle is open on. A
// symbolic link or junction (a name-surrogate reparse point, opened as
// itself) is a link.
std::expected<EntryInfo, std::error_code> info_of(HANDLE h);

}  // namespace velkrin::platform::win32
