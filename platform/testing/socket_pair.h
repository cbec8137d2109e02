#pragma once
// Two connected sockets over 127.0.0.1, for tests that play both ends of a
// connection in one process. Built on the platform's own sockets, so it is
// the same on every system.
#include <expected>
#include <system_error>
#include <utility>

#include "platform/tcp_socket.h"

namespace velkrin::platform::testing {

struct SocketPair {
  TcpSocket a;  // the end that connected
  TcpSocket b;  // the end that was accepted
};

// Any thread. Fails with the system's error, or errc::connection_aborted when
// a stranger's connection reached the short-lived listener first.
inline std::expected<SocketPair, std::error_code> connected_pair() {
  auto listener = TcpListener::bind("127.0.0.1", 0, 1);
  if (!listener) return std::unexpected(listener.error());
  auto a = TcpSocket::connect("127.0.0.1", listener->port());
  if (!a) return std::unexpected(a.error());
  auto b = listener->accept();
  if (!b) return std::unexpected(b.error());
  const auto local = a->local_port();
  const auto peer = b->peer_address();
  if (!local || !peer || *peer != "127.0.0.1:" + std::to_string(*local)) {
    return std::unexpected(std::make_error_code(std::errc::connection_aborted));
  }
  return SocketPair{std::move(*a), std::move(*b)};
}

}  // namespace velkrin::platform::testing
