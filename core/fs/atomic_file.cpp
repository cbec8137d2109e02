#include "core/fs/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velkrin::fs {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

std::filesystem::path tmp_sibling(const std::filesystem::path& path) {
  auto p = path;
  p.replace_extension("tmp");
  return p;
}

std::expected<void, std::error_code> write_via_sibling(const std::filesystem::path& path,
                                                       const std::filesystem::path& sibling, ByteView data,
                                                       Durability durability) {
  Fd fd(::open(sibling.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(last_error());
  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    ::close(fd.release());
    ::unlink(sibling.c_str());
    return std::unexpected(ec);
  };
  std::size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    off += static_cast<std::size_t>(n);
  }
  if (durability == Durability::flush && ::fsync(fd.get()) != 0) return fail(last_error());
  if (::close(fd.release()) != 0) {
    const auto ec = last_error();
    ::unlink(sibling.c_str());
    return std::unexpected(ec);
  }
  if (::rename(sibling.c_str(), path.c_str()) != 0) {
    const auto ec = last_error();
    ::unlink(sibling.c_str());
    return std::unexpected(ec);
  }
  return {};
}

std::expected<void, std::error_code> write_atomic(const std::filesystem::path& path, ByteView data) {
  return write_via_sibling(path, tmp_sibling(path), data, Durability::flush);
}

std::expected<Bytes, std::error_code> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  Bytes out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

}  // namespace velkrin::fs
