/*
 * Forwards each call on a session's connection to one TCP socket and turns the socket's expected
 * results into the plain error codes the interface returns.
 */
#include "core/session/connection.h"

namespace velkrin::session {

namespace {

// Success becomes a default error_code, whose value is zero, so a caller that tests it as a bool
// sees no error.
std::error_code code_of(const std::expected<void, std::error_code>& r) { return r ? std::error_code{} : r.error(); }

}  // namespace

std::expected<std::size_t, std::error_code> TcpConnection::read_some(MutableByteView buf) {
  return socket_.read_some(buf);
}

std::error_code TcpConnection::write_all(ByteView data) { return code_of(socket_.write_all(data)); }

void TcpConnection::shutdown() { socket_.shutdown_both(); }

std::error_code TcpConnection::set_nodelay() { return code_of(socket_.set_nodelay(true)); }

std::error_code TcpConnection::set_buffer_sizes(std::uint32_t bytes) {
  return code_of(socket_.set_buffer_sizes(bytes, bytes));
}

std::error_code TcpConnection::set_read_timeout(std::chrono::milliseconds t) {
  return code_of(socket_.set_recv_timeout(t));
}

std::error_code TcpConnection::set_write_timeout(std::chrono::milliseconds t) {
  return code_of(socket_.set_send_timeout(t));
}

std::optional<std::string> TcpConnection::peer_address() const { return socket_.peer_address(); }
std::optional<std::string> TcpConnection::local_address() const { return socket_.local_address(); }

// The twin is moved into a stream of its own, which the caller owns; if dup fails, its error is
// passed on and no stream is made.
std::expected<std::unique_ptr<wire::ByteStream>, std::error_code> TcpConnection::duplicate() const {
  auto twin = socket_.dup();
  if (!twin) return std::unexpected(twin.error());
  return std::make_unique<wire::SocketStream>(std::move(*twin));
}

}  // namespace velkrin::session
