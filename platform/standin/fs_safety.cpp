#include "platform/fs_safety.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace velkrin::platform {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

EntryInfo info_of(const struct stat& st) {
  EntryInfo info;
  if (S_ISREG(st.st_mode)) info.kind = EntryKind::file;
  else if (S_ISDIR(st.st_mode)) info.kind = EntryKind::folder;
  else if (S_ISLNK(st.st_mode)) info.kind = EntryKind::link;
  else info.kind = EntryKind::other;
  info.size = static_cast<std::uint64_t>(st.st_size);
  return info;
}

}  // namespace

std::expected<EntryInfo, std::error_code> look_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return info_of(st);
}

std::expected<std::filesystem::path, std::error_code> canonical_path(const std::filesystem::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(last_error());
  std::filesystem::path out(resolved);
  ::free(resolved);
  return out;
}

void mark_hidden(const std::filesystem::path&) {}

std::expected<void, std::error_code> create_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0755) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> create_folders(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

std::expected<void, std::error_code> rename_replace(const std::filesystem::path& from,
                                                    const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(last_error());
  return {};
}

std::expected<SafeFile, std::error_code> SafeFile::create_new(const std::filesystem::path& path, bool want_read) {
  const int mode = want_read ? O_RDWR : O_WRONLY;
  const int fd = ::open(path.c_str(), mode | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(last_error());
  return SafeFile(fd);
}

std::expected<SafeFile, std::error_code> SafeFile::create_private(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_error());
  return SafeFile(fd);
}

std::expected<SafeFile, std::error_code> SafeFile::open_existing(const std::filesystem::path& path, bool want_read,
                                                                 bool want_write) {
  int mode = O_RDONLY;
  if (want_write) mode = want_read ? O_RDWR : O_WRONLY;
  // O_NONBLOCK keeps a fifo planted at the path from blocking the open.
  const int fd = ::open(path.c_str(), mode | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(last_error());
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return SafeFile(fd);
}

SafeFile::~SafeFile() { close(); }

SafeFile::SafeFile(SafeFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SafeFile& SafeFile::operator=(SafeFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void SafeFile::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<EntryInfo, std::error_code> SafeFile::info() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(last_error());
  return info_of(st);
}

std::expected<void, std::error_code> SafeFile::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::error_code> SafeFile::read_exact(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::no_message_available));
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::error_code> SafeFile::set_length(std::uint64_t length) {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> SafeFile::seek(std::uint64_t offset) {
  if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> SafeFile::flush_to_disk() {
  if (::fsync(fd_) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> SafeFile::set_mtime_ms(std::int64_t ms) {
  ms = std::max<std::int64_t>(ms, 0);
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(ms / 1000);
  times[1].tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  if (::futimens(fd_, times) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace velkrin::platform
