/*
 * Reads a file through one owned POSIX descriptor, where -1 means that nothing is owned. Opening,
 * reading, seeking and stamping hand a failed call back as its errno. A move leaves -1 in the
 * source, so that each descriptor is closed by one owner.
 */
#include "platform/source_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace velkrin::platform {

namespace {
std::error_code last_error() { return {errno, std::generic_category()}; }
}  // namespace

std::expected<SourceFile, std::error_code> SourceFile::open(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  return SourceFile(fd);
}

SourceFile::~SourceFile() { close(); }

SourceFile::SourceFile(SourceFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SourceFile& SourceFile::operator=(SourceFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// One call may give fewer bytes than asked for. With a non-empty span, 0 means the end of the
// file. Only a read interrupted by a signal is repeated.
std::expected<std::size_t, std::error_code> SourceFile::read_some(std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::expected<void, std::error_code> SourceFile::seek(std::uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(last_error());
  return {};
}

std::expected<SourceStamp, std::error_code> SourceFile::stamp() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(last_error());
  // The seconds are widened to 64 bits before they are scaled: 2 s and 5 ns give 2000000005.
  return SourceStamp{static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

void SourceFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace velkrin::platform
