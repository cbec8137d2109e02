#include "core/wire/byte_stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace velkrin::wire {

namespace {

class StreamCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "stream"; }
  std::string message(int) const override { return "unexpected end of file"; }
};

}  // namespace

const std::error_category& stream_category() {
  static const StreamCategory category;
  return category;
}

std::error_code recv_exact(ByteStream& stream, MutableByteView buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    const std::size_t want = std::min<std::size_t>(buf.size() - got, INT_MAX);
    auto n = stream.read_some(buf.subspan(got, want));
    if (!n) {
      if (n.error().value() == ESHUTDOWN && n.error().category() == std::generic_category())
        return make_error_code(StreamErrc::unexpected_eof);
      return n.error();
    }
    if (*n == 0) return make_error_code(StreamErrc::unexpected_eof);
    got += *n;
  }
  return {};
}

std::expected<void, ProtocolError> read_exact_or_closed(ByteStream& stream, MutableByteView buf) {
  const std::error_code ec = recv_exact(stream, buf);
  if (!ec) return {};
  if (is_unexpected_eof(ec)) return std::unexpected(ProtocolError::closed());
  return std::unexpected(ProtocolError::io(ec));
}

SocketStream::~SocketStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::unique_ptr<SocketStream>, std::error_code> SocketStream::duplicate() const {
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return std::make_unique<SocketStream>(fd);
}

std::expected<std::size_t, std::error_code> SocketStream::read_some(MutableByteView buf) {
  for (;;) {
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == ENOTSOCK) {
      const ssize_t r = ::read(fd_, buf.data(), buf.size());
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno == EINTR) continue;
    }
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
}

std::error_code SocketStream::write_all(ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::generic_category()};
    }
    if (n == 0) return std::make_error_code(std::errc::io_error);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void SocketStream::shutdown() { (void)::shutdown(fd_, SHUT_RDWR); }

}  // namespace velkrin::wire
