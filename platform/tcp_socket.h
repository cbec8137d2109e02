#pragma once
// TCP sockets: blocking, one owner each. Errors are the operating system's,
// mapped once here to std::error_code (generic category).
//
// A Socket may be duplicated (`dup`) so that a reader thread and a writer
// share one connection; shutting one duplicate down affects them all.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <system_error>

namespace velkrin::platform {

class TcpSocket {
 public:
  TcpSocket() = default;
  explicit TcpSocket(int fd) : fd_(fd) {}
  ~TcpSocket();
  TcpSocket(TcpSocket&& o) noexcept;
  TcpSocket& operator=(TcpSocket&& o) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Connects to host:port; host is a numeric IPv4 or IPv6 address.
  static std::expected<TcpSocket, std::error_code> connect(const std::string& host, std::uint16_t port);

  bool valid() const { return fd_ >= 0; }
  int native() const { return fd_; }

  std::expected<TcpSocket, std::error_code> dup() const;
  std::expected<void, std::error_code> set_nodelay(bool on);
  // Zero means no time-out. A read that times out fails with errc::timed_out.
  std::expected<void, std::error_code> set_recv_timeout(std::chrono::milliseconds t);
  std::expected<void, std::error_code> set_send_timeout(std::chrono::milliseconds t);

  // Reads what is there (at least one byte, blocking); 0 means the peer closed.
  std::expected<std::size_t, std::error_code> read_some(std::span<std::uint8_t> out);
  // Like read_some but leaves the bytes queued.
  std::expected<std::size_t, std::error_code> peek(std::span<std::uint8_t> out);
  // Fills out completely; false when the peer closed first.
  std::expected<bool, std::error_code> read_exact(std::span<std::uint8_t> out);
  std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> data);
  // Gathers two buffers into one send where the system allows.
  std::expected<void, std::error_code> write_all2(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

  // Both directions; errors are ignored (the socket may already be gone).
  void shutdown_both();
  void close();

  // "a.b.c.d:port" or "[v6]:port"; nullopt when the address cannot be had.
  std::optional<std::string> peer_address() const;
  std::optional<std::uint16_t> local_port() const;

 private:
  int fd_ = -1;
};

class TcpListener {
 public:
  TcpListener() = default;
  ~TcpListener();
  TcpListener(TcpListener&& o) noexcept;
  TcpListener& operator=(TcpListener&& o) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Binds a numeric IPv4 address (port 0 = any) and listens.
  static std::expected<TcpListener, std::error_code> bind(const std::string& address, std::uint16_t port,
                                                          int backlog = 128);
  std::expected<TcpSocket, std::error_code> accept();
  // On: accept returns at once with an error when no connection is pending.
  // Accepted sockets are blocking either way. The listener's owner thread.
  std::expected<void, std::error_code> set_nonblocking(bool on);
  std::uint16_t port() const { return port_; }
  bool valid() const { return fd_ >= 0; }
  int native() const { return fd_; }
  void close();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  bool nonblocking_ = false;
};

// Waits until the listener (when given) has a connection to accept or one of
// `sockets` has something to read (bytes, the peer's end or an error), or until
// `timeout` has passed; zero only looks. ready[i] becomes 1 for each socket
// that has, 0 for the others (ready is at least as long as sockets); invalid
// sockets never are. The result says whether the listener has. Reads and
// accepts nothing. Any thread; the caller keeps owning everything. An
// interrupted wait reports nothing ready.
std::expected<bool, std::error_code> wait_readable(const TcpListener* listener,
                                                   std::span<const TcpSocket* const> sockets,
                                                   std::span<std::uint8_t> ready, std::chrono::milliseconds timeout);

}  // namespace velkrin::platform
