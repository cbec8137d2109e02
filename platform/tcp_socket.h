#pragma once
// TCP sockets: blocking, one owner each. Errors are the operating system's,
// mapped once where the system is called to std::error_code (generic
// category, compared with std::errc).
//
// A Socket may be duplicated (`dup`) so that a reader thread and a writer
// share one connection; shutting one duplicate down affects them all. The
// system's handle never leaves the implementation.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <system_error>

namespace velkrin::platform {

// One connected socket. Only one thread at a time calls its reads and only
// one its writes; shutdown_both may come from any thread (it wakes a blocked
// reader, which then sees the end).
class TcpListener;
class TcpSocket;
std::expected<bool, std::error_code> wait_readable(const TcpListener* listener,
                                                   std::span<const TcpSocket* const> sockets,
                                                   std::span<std::uint8_t> ready, std::chrono::milliseconds timeout);

class TcpSocket {
 public:
  TcpSocket() = default;  // no socket
  // Closes the socket; errors are ignored.
  ~TcpSocket();
  TcpSocket(TcpSocket&& o) noexcept;
  TcpSocket& operator=(TcpSocket&& o) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Connects to host:port; host is a numeric IPv4 or IPv6 address (anything
  // else: errc::invalid_argument). Blocks until connected or refused.
  static std::expected<TcpSocket, std::error_code> connect(const std::string& host, std::uint16_t port);

  // Whether this object holds a socket (a moved-from or closed one does not).
  bool valid() const { return handle_ != kNoHandle; }

  // A second owned handle of the same connection, for another thread.
  std::expected<TcpSocket, std::error_code> dup() const;
  // Sends small writes at once instead of gathering them (no Nagle delay).
  std::expected<void, std::error_code> set_nodelay(bool on);
  // Zero means no time-out. A read that times out fails with errc::timed_out;
  // a write that times out fails with errc::timed_out as well.
  std::expected<void, std::error_code> set_recv_timeout(std::chrono::milliseconds t);
  std::expected<void, std::error_code> set_send_timeout(std::chrono::milliseconds t);
  // Caps the system's buffers of this socket near these sizes (the system
  // may round them) and stops their automatic growth, so that a writer feels
  // a slow reader after that much. Set before the connection carries much
  // data.
  std::expected<void, std::error_code> set_buffer_sizes(std::uint32_t send_bytes, std::uint32_t receive_bytes);
  // The send time-out the system holds for the socket now (zero: none), as
  // it rounds it.
  std::expected<std::chrono::milliseconds, std::error_code> send_timeout() const;

  // Reads what is there (at least one byte, blocking); 0 means the connection
  // ended: the peer closed it, or it was shut down here.
  std::expected<std::size_t, std::error_code> read_some(std::span<std::uint8_t> out);
  // What is queued, left there; never waits: errc::operation_would_block when
  // nothing is (a readiness report may come without bytes), 0 when the
  // connection ended. One thread looks at many connections with it.
  std::expected<std::size_t, std::error_code> peek(std::span<std::uint8_t> out);
  // Fills out completely; false when the peer closed first.
  std::expected<bool, std::error_code> read_exact(std::span<std::uint8_t> out);
  // Writes every byte, repeating partial sends. Never raises a signal: a
  // connection the peer has gone from fails with errc::broken_pipe or
  // errc::connection_reset.
  std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> data);
  // Gathers two buffers into one send where the system allows.
  std::expected<void, std::error_code> write_all2(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

  // Both directions; errors are ignored (the socket may already be gone).
  void shutdown_both();
  // Sending only: the peer reads the end, this side may still read.
  void shutdown_send();
  // Closes this handle (the connection ends with its last handle); errors
  // are ignored. The owner thread only.
  void close();

  // "a.b.c.d:port" or "[v6]:port"; nullopt when the address cannot be had.
  std::optional<std::string> peer_address() const;
  // This end's address in the same form; nullopt when it cannot be had.
  std::optional<std::string> local_address() const;
  // This end's port; nullopt when it cannot be had.
  std::optional<std::uint16_t> local_port() const;

 private:
  friend class TcpListener;
  friend std::expected<bool, std::error_code> wait_readable(const TcpListener*, std::span<const TcpSocket* const>,
                                                            std::span<std::uint8_t>, std::chrono::milliseconds);
  // The system's handle, widened so that every system's fits; kNoHandle when
  // there is none.
  static constexpr std::uintptr_t kNoHandle = ~std::uintptr_t{0};
  explicit TcpSocket(std::uintptr_t handle) : handle_(handle) {}
  std::uintptr_t handle_ = kNoHandle;
};

// A listening socket, owned by the thread that accepts on it.
class TcpListener {
 public:
  TcpListener() = default;  // not listening
  // Stops listening; errors are ignored.
  ~TcpListener();
  TcpListener(TcpListener&& o) noexcept;
  TcpListener& operator=(TcpListener&& o) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Binds a numeric IPv4 address (port 0 = any) and listens. Another
  // program's listener on the same port is refused (errc::address_in_use).
  static std::expected<TcpListener, std::error_code> bind(const std::string& address, std::uint16_t port,
                                                          std::uint32_t backlog = 128);
  // Blocks until a connection comes; interrupted waits are repeated inside.
  // Fails at once, again and again, while the system has no handle to give.
  std::expected<TcpSocket, std::error_code> accept();
  // The port bound (the system's choice when 0 was asked for).
  std::uint16_t port() const { return port_; }
  // On: accept returns at once with an error when no connection is pending.
  // Accepted sockets are blocking either way. The listener's owner thread.
  std::expected<void, std::error_code> set_nonblocking(bool on);
  bool valid() const { return handle_ != TcpSocket::kNoHandle; }
  // Stops listening. A blocked accept on another thread is not surely woken
  // by it: connect once to wake it.
  void close();

 private:
  friend std::expected<bool, std::error_code> wait_readable(const TcpListener*, std::span<const TcpSocket* const>,
                                                            std::span<std::uint8_t>, std::chrono::milliseconds);
  std::uintptr_t handle_ = TcpSocket::kNoHandle;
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
