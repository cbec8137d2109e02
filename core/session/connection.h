#pragma once
// The connection a session runs on. accept_session reads and writes it
// directly during the handshake, then hands a duplicate handle to each record
// half; the session handle keeps the connection itself to set its send
// time-out and to shut it down.
//
// TcpConnection is the real one; tests and fuzz targets use an in-memory one
// (memory_connection.h).
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "core/wire/byte_stream.h"
#include "platform/tcp_socket.h"

namespace velkrin::session {

class Connection : public wire::ByteStream {
 public:
  // The handshake's options. Connection thread only; the error is the
  // operating system's.
  virtual std::error_code set_nodelay() = 0;
  // Zero removes the time-out. A read that times out fails with an error.
  virtual std::error_code set_read_timeout(std::chrono::milliseconds t) = 0;
  // Any thread (close_session shortens it while others send).
  virtual std::error_code set_write_timeout(std::chrono::milliseconds t) = 0;
  // Caps the system's send and receive buffers of the connection at `bytes`
  // each. Connection thread only; connections without such buffers ignore it.
  virtual std::error_code set_buffer_sizes(std::uint32_t /*bytes*/) { return {}; }
  // "a.b.c.d:port" or "[v6]:port"; nullopt when the address cannot be had.
  virtual std::optional<std::string> peer_address() const = 0;
  // This end's address in the same form; nullopt when it cannot be had
  // (and for connections that have no socket address).
  virtual std::optional<std::string> local_address() const { return std::nullopt; }
  // A second owned handle of the same connection, for one record half.
  // Shutting any handle down ends the connection for all of them.
  virtual std::expected<std::unique_ptr<wire::ByteStream>, std::error_code> duplicate() const = 0;
};

class TcpConnection final : public Connection {
 public:
  explicit TcpConnection(platform::TcpSocket socket) : socket_(std::move(socket)) {}

  std::expected<std::size_t, std::error_code> read_some(MutableByteView buf) override;
  std::error_code write_all(ByteView data) override;
  void shutdown() override;

  std::error_code set_nodelay() override;
  std::error_code set_read_timeout(std::chrono::milliseconds t) override;
  std::error_code set_write_timeout(std::chrono::milliseconds t) override;
  std::error_code set_buffer_sizes(std::uint32_t bytes) override;
  std::optional<std::string> peer_address() const override;
  std::optional<std::string> local_address() const override;
  std::expected<std::unique_ptr<wire::ByteStream>, std::error_code> duplicate() const override;

 private:
  platform::TcpSocket socket_;
};

}  // namespace velkrin::session
