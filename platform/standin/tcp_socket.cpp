/*
 * Wraps IPv4 and IPv6 TCP connections, and an IPv4 listener, over Linux descriptors kept in an
 * opaque integer handle. Connecting and binding take numeric addresses and ask address_permitted
 * before a socket is made. A handle has one owner: moving or closing leaves kNoHandle behind. The
 * read, write and accept loops repeat a call interrupted by a signal, while wait_readable reports
 * it as nothing ready. Expired socket timeouts come out of reads and writes as timed_out.
 */
#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/net_reach.h"
#include "platform/standin/os_error.h"

namespace velkrin::platform {

namespace {

// The descriptor behind the header's opaque handle, and back.
int fd_of(std::uintptr_t handle) { return static_cast<int>(static_cast<std::intptr_t>(handle)); }
// Going through the signed type of the same width lets -1 survive the trip to the handle and back.
std::uintptr_t handle_of(int fd) { return static_cast<std::uintptr_t>(static_cast<std::intptr_t>(fd)); }

// On a blocking socket with SO_RCVTIMEO or SO_SNDTIMEO set, an expired wait fails with EAGAIN,
// which callers would otherwise take for non-blocking behaviour.
std::error_code map_timeout(std::error_code ec) {
  if (ec.value() == EAGAIN || ec.value() == EWOULDBLOCK) return std::make_error_code(std::errc::timed_out);
  return ec;
}

// 1500 ms becomes 1 s and 500000 us. Zero gives an all-zero timeval, which these socket options
// take as no timeout.
timeval to_timeval(std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  return tv;
}

std::optional<std::string> format_address(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    if (!inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) return std::nullopt;
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (!inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf)) return std::nullopt;
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return std::nullopt;
}

}  // namespace

TcpSocket::~TcpSocket() { close(); }
TcpSocket::TcpSocket(TcpSocket&& o) noexcept : handle_(std::exchange(o.handle_, kNoHandle)) {}
TcpSocket& TcpSocket::operator=(TcpSocket&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = std::exchange(o.handle_, kNoHandle);
  }
  return *this;
}

void TcpSocket::close() {
  // The handle is emptied as it is read, so a second close, or the destructor afterwards, does
  // nothing.
  if (valid()) ::close(fd_of(std::exchange(handle_, kNoHandle)));
}

std::expected<TcpSocket, std::error_code> TcpSocket::connect(const std::string& host, std::uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // No name is looked up: "localhost" fails both parses and ends as invalid_argument.
  if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  // A test run reaches nothing but this machine's loopback.
  if (!address_permitted(host)) return std::unexpected(loopback_refusal());
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(standin::last_os_error());
  // From here the descriptor has an owner, which closes it on the error return below.
  TcpSocket s(handle_of(fd));
  while (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINTR) return std::unexpected(standin::last_os_error());
  }
  return s;
}

// The copy is a second descriptor for the same connection. Closing one leaves the other usable,
// but a shutdown or an option set through either affects both.
std::expected<TcpSocket, std::error_code> TcpSocket::dup() const {
  const int fd = ::fcntl(fd_of(handle_), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(standin::last_os_error());
  return TcpSocket(handle_of(fd));
}

std::expected<void, std::error_code> TcpSocket::set_nodelay(bool on) {
  int v = on ? 1 : 0;
  if (::setsockopt(fd_of(handle_), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0)
    return std::unexpected(standin::last_os_error());
  return {};
}

std::expected<void, std::error_code> TcpSocket::set_recv_timeout(std::chrono::milliseconds t) {
  const timeval tv = to_timeval(t);
  if (::setsockopt(fd_of(handle_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return std::unexpected(standin::last_os_error());
  return {};
}

std::expected<void, std::error_code> TcpSocket::set_send_timeout(std::chrono::milliseconds t) {
  const timeval tv = to_timeval(t);
  if (::setsockopt(fd_of(handle_), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return std::unexpected(standin::last_os_error());
  return {};
}

// Linux doubles the size it is given (room for its own bookkeeping): half is
// asked, so that a buffer holds about as much as on Windows.
std::expected<void, std::error_code> TcpSocket::set_buffer_sizes(std::uint32_t send_bytes,
                                                                 std::uint32_t receive_bytes) {
  // The cap keeps the value within int even after the kernel doubles it: 65536 asks for 32768, and
  // 4294967295 is held to 1073741823.
  const int send = static_cast<int>(std::min<std::uint32_t>(send_bytes / 2, INT32_MAX / 2));
  const int receive = static_cast<int>(std::min<std::uint32_t>(receive_bytes / 2, INT32_MAX / 2));
  // The two sizes are set one after the other, so when the second fails the send size stays
  // changed.
  if (::setsockopt(fd_of(handle_), SOL_SOCKET, SO_SNDBUF, &send, sizeof send) != 0 ||
      ::setsockopt(fd_of(handle_), SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive) != 0) {
    return std::unexpected(standin::last_os_error());
  }
  return {};
}

std::expected<std::chrono::milliseconds, std::error_code> TcpSocket::send_timeout() const {
  timeval tv{};
  socklen_t len = sizeof tv;
  if (::getsockopt(fd_of(handle_), SOL_SOCKET, SO_SNDTIMEO, &tv, &len) != 0)
    return std::unexpected(standin::last_os_error());
  return std::chrono::milliseconds(static_cast<std::int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000);
}

// May return fewer bytes than asked for. With a non-empty span, 0 means the end of the stream.
std::expected<std::size_t, std::error_code> TcpSocket::read_some(std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t n = ::recv(fd_of(handle_), out.data(), out.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == ESHUTDOWN) return 0;  // shut down here: the same end as the peer's close
    if (errno != EINTR) return std::unexpected(map_timeout(standin::last_os_error()));
  }
}

std::expected<std::size_t, std::error_code> TcpSocket::peek(std::span<std::uint8_t> out) {
  for (;;) {
    // MSG_PEEK leaves the bytes queued for the next read, and MSG_DONTWAIT makes just this call
    // non-blocking, whatever the receive timeout. That is why having no data yet is reported as
    // operation_would_block and not as timed_out.
    const ssize_t n = ::recv(fd_of(handle_), out.data(), out.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(std::make_error_code(std::errc::operation_would_block));
    if (errno != EINTR) return std::unexpected(standin::last_os_error());
  }
}

// True means that out is full; an empty span gives true without touching the socket. False means
// the stream ended first, even if some bytes had arrived. After an error or timeout the number of
// bytes already taken is not reported, so the caller can't resume the same read.
std::expected<bool, std::error_code> TcpSocket::read_exact(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = read_some(out.subspan(got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return false;
    got += *n;
  }
  return true;
}

std::expected<void, std::error_code> TcpSocket::write_all(std::span<const std::uint8_t> data) {
  return write_all2(data, {});
}

// Sends a and then b, gathered into one call while both have bytes left, so that a header and its
// body needn't be joined in a buffer first. On an error part of the data may already have been
// sent.
std::expected<void, std::error_code> TcpSocket::write_all2(std::span<const std::uint8_t> a,
                                                          std::span<const std::uint8_t> b) {
  // iovec has no const form; sendmsg only reads from these buffers.
  iovec iov[2] = {{const_cast<std::uint8_t*>(a.data()), a.size()}, {const_cast<std::uint8_t*>(b.data()), b.size()}};
  int first = 0;
  while (first < 2) {
    // Empty spans are passed over, so two empty ones succeed without a call.
    if (iov[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = &iov[first];
    msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(2 - first);
    // Without MSG_NOSIGNAL, sending on a broken connection would raise SIGPIPE, which by default
    // ends the process, instead of just failing with EPIPE.
    const ssize_t n = ::sendmsg(fd_of(handle_), &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(map_timeout(standin::last_os_error()));
    }
    auto left = static_cast<std::size_t>(n);
    // A send may stop anywhere. With 10 bytes in a, 20 in b and n = 14, a is used up, left falls
    // to 4, and b goes on at its offset 4 with 16 bytes to send.
    while (first < 2 && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      iov[first].iov_len = 0;
      ++first;
    }
    if (first < 2) {
      iov[first].iov_base = static_cast<std::uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

// The descriptor stays open, so a thread blocked in read_some wakes to the end of the stream while
// the number can't yet be reused for something else.
void TcpSocket::shutdown_both() {
  if (valid()) ::shutdown(fd_of(handle_), SHUT_RDWR);
}

// The peer sees the end of the stream after the data already queued, while this side can go on
// receiving.
void TcpSocket::shutdown_send() {
  if (valid()) ::shutdown(fd_of(handle_), SHUT_WR);
}

std::optional<std::string> TcpSocket::peer_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_of(handle_), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return format_address(ss);
}

std::optional<std::string> TcpSocket::local_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_of(handle_), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  return format_address(ss);
}

std::optional<std::uint16_t> TcpSocket::local_port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_of(handle_), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return std::nullopt;
}

TcpListener::~TcpListener() { close(); }
// The source keeps its port_ and nonblocking_; its handle alone shows that it no longer owns a
// socket.
TcpListener::TcpListener(TcpListener&& o) noexcept
    : handle_(std::exchange(o.handle_, TcpSocket::kNoHandle)), port_(o.port_), nonblocking_(o.nonblocking_) {}
TcpListener& TcpListener::operator=(TcpListener&& o) noexcept {
  if (this != &o) {
    close();
    handle_ = std::exchange(o.handle_, TcpSocket::kNoHandle);
    port_ = o.port_;
    nonblocking_ = o.nonblocking_;
  }
  return *this;
}

void TcpListener::close() {
  if (handle_ != TcpSocket::kNoHandle) ::close(fd_of(std::exchange(handle_, TcpSocket::kNoHandle)));
}

// Takes IPv4 only, so "::1" is refused as invalid_argument. Once the listener holds the
// descriptor, each later error return closes it.
std::expected<TcpListener, std::error_code> TcpListener::bind(const std::string& address, std::uint16_t port,
                                                              std::uint32_t backlog) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &in.sin_addr) != 1)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (!address_permitted(address)) return std::unexpected(loopback_refusal());
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(standin::last_os_error());
  TcpListener l;
  l.handle_ = handle_of(fd);
  // Set before bind, this allows a port whose earlier connections are still in TIME_WAIT. Its
  // result is ignored, as the bind itself shows whether the port can be had.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) return std::unexpected(standin::last_os_error());
  const int queue = static_cast<int>(std::min<std::uint32_t>(backlog, SOMAXCONN));
  if (::listen(fd, queue) != 0) return std::unexpected(standin::last_os_error());
  // With port 0 the system picks a free port, so the real one is read back.
  socklen_t len = sizeof in;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len) != 0) return std::unexpected(standin::last_os_error());
  l.port_ = ntohs(in.sin_port);
  return l;
}

// The new socket starts out blocking even when the listener isn't, since Linux does not pass
// O_NONBLOCK on.
std::expected<TcpSocket, std::error_code> TcpListener::accept() {
  for (;;) {
    const int fd = ::accept4(fd_of(handle_), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return TcpSocket(handle_of(fd));
    if (errno != EINTR) return std::unexpected(standin::last_os_error());
  }
}

std::expected<void, std::error_code> TcpListener::set_nonblocking(bool on) {
  const int fd = fd_of(handle_);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(standin::last_os_error());
  if (::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) != 0)
    return std::unexpected(standin::last_os_error());
  // Changed only after the kernel took the new flags, so the field keeps matching the socket when
  // a call fails.
  nonblocking_ = on;
  return {};
}

// Marks in ready the sockets that have something to report, and returns whether the listener has.
// The caller must give ready at least sockets.size() entries. A timeout and a signal both return
// false with those entries zero, and so does activity on the sockets alone except for its marks,
// so false does not by itself mean a timeout.
std::expected<bool, std::error_code> wait_readable(const TcpListener* listener,
                                                   std::span<const TcpSocket* const> sockets,
                                                   std::span<std::uint8_t> ready, std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  fds.reserve(sockets.size() + 1);
  // Invalid descriptors are given as -1, which poll skips.
  for (const TcpSocket* s : sockets) fds.push_back({s && s->valid() ? fd_of(s->handle_) : -1, POLLIN, 0});
  const bool with_listener = listener != nullptr && listener->valid();
  // The listener goes last, so that fds[i] stays in step with sockets[i].
  if (with_listener) fds.push_back({fd_of(listener->handle_), POLLIN, 0});
  std::fill(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(sockets.size()), std::uint8_t{0});
  // A negative timeout would make poll wait for ever; here it becomes an immediate check. The
  // upper bound of 86400000 ms, one day, fits an int.
  const int ms = static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, 24 * 3600 * 1000));
  const int n = ::poll(fds.data(), fds.size(), ms);
  if (n < 0) {
    if (errno == EINTR) return false;
    return std::unexpected(standin::last_os_error());
  }
  // Any event counts, as poll also reports POLLHUP and POLLERR unasked: a closed or failed socket
  // is marked too, and the next read tells which it is.
  for (std::size_t i = 0; i < sockets.size(); ++i) ready[i] = fds[i].fd >= 0 && fds[i].revents != 0 ? 1 : 0;
  return with_listener && fds.back().revents != 0;
}

}  // namespace velkrin::platform
