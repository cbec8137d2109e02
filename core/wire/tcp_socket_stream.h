#pragma once
// A ByteStream over one handle of a platform TCP socket, so that the record
// layer can run on a connection the listener accepted.
#include <memory>
#include <utility>

#include "core/wire/byte_stream.h"
#include "platform/tcp_socket.h"

namespace velkrin::wire {

// Owns its socket handle and closes it when destroyed. One owner thread, like
// every ByteStream; a second half uses a duplicate of the socket.
class TcpSocketStream final : public ByteStream {
 public:
  explicit TcpSocketStream(platform::TcpSocket socket) : socket_(std::move(socket)) {}

  std::expected<std::size_t, std::error_code> read_some(MutableByteView buf) override {
    return socket_.read_some(buf);
  }
  std::error_code write_all(ByteView data) override {
    if (data.empty()) return {};
    auto r = socket_.write_all(data);
    return r ? std::error_code{} : r.error();
  }
  void shutdown() override { socket_.shutdown_both(); }

  platform::TcpSocket& socket() { return socket_; }

 private:
  platform::TcpSocket socket_;
};

}  // namespace velkrin::wire
