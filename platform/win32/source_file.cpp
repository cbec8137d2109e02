// A file opened for sending: read access, sharing read, write and delete,
// so that its owner may go on changing, renaming or removing it.
#include "platform/source_file.h"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/win32/error.h"
#include "platform/win32/file_handle.h"

namespace velkrin::platform {

using win32::handle_of;

std::expected<SourceFile, std::error_code> SourceFile::open(const std::filesystem::path& path) {
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, win32::kShareAll, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win32::last_error());
  // From here the SourceFile owns the handle, kept as a descriptor number in fd_, and closes it
  // exactly once.
  return SourceFile(win32::fd_of(h));
}

SourceFile::~SourceFile() { close(); }

// The source is left with -1, which close() skips, so only one of the two objects closes the
// handle.
SourceFile::SourceFile(SourceFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SourceFile& SourceFile::operator=(SourceFile&& other) noexcept {
  // Without this test, assigning an object to itself would close the very file it is meant to
  // keep.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::expected<std::size_t, std::error_code> SourceFile::read_some(std::span<std::uint8_t> out) {
  DWORD got = 0;
  // ReadFile takes a 32-bit count. Uncapped, a span of 4 GiB would be cast to 0 and look like the
  // end of the file; with the cap it asks for 1 GiB, and the caller reads on for the rest.
  const auto want = static_cast<DWORD>(std::min<std::size_t>(out.size(), 1u << 30));
  if (!ReadFile(handle_of(fd_), out.data(), want, &got, nullptr)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
    return std::unexpected(win32::last_error());
  }
  return static_cast<std::size_t>(got);
}

std::expected<void, std::error_code> SourceFile::seek(std::uint64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  // Moving past the end is no error here; the next read_some then returns 0.
  if (!SetFilePointerEx(handle_of(fd_), to, nullptr, FILE_BEGIN)) return std::unexpected(win32::last_error());
  return {};
}

std::expected<SourceStamp, std::error_code> SourceFile::stamp() const {
  auto info = win32::info_of(handle_of(fd_));
  if (!info) return std::unexpected(info.error());
  auto mtime = win32::mtime_ns_of(handle_of(fd_));
  if (!mtime) return std::unexpected(mtime.error());
  return SourceStamp{info->size, *mtime};
}

void SourceFile::close() {
  // fd_ becomes -1 before the handle is closed, so a second close() or the destructor finds
  // nothing to do.
  if (fd_ >= 0) CloseHandle(handle_of(std::exchange(fd_, -1)));
}

}  // namespace velkrin::platform
