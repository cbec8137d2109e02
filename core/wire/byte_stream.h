#pragma once
// The byte stream under a connection's transport records, and the two exact
// reads that the handshake and the record layer use.
#include <cstddef>
#include <expected>
#include <memory>
#include <system_error>

#include "core/bytes.h"
#include "core/wire/protocol_error.h"
#include "platform/tcp_socket.h"

namespace velkrin::wire {

// One handle of a connection. The record writer and the record reader each own
// one (two handles of the same socket), so sending and receiving run on
// different threads without sharing state. Not thread-safe by itself.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Receives at most buf.size() bytes (buf not empty). Gives the count, 0 when
  // the peer ended the stream, or the system error. Interrupted calls are
  // repeated inside.
  virtual std::expected<std::size_t, std::error_code> read_some(MutableByteView buf) = 0;
  // Writes all of data, repeating partial writes; a write that takes nothing is
  // an error. Gives the first error, or a cleared code.
  virtual std::error_code write_all(ByteView data) = 0;
  // Shuts the connection down in both directions; the outcome is ignored.
  virtual void shutdown() = 0;
};

// The early-end condition of recv_exact, as an error code whose condition is
// "unexpected end of file".
enum class StreamErrc { unexpected_eof = 1 };
const std::error_category& stream_category();
inline std::error_code make_error_code(StreamErrc e) { return {static_cast<int>(e), stream_category()}; }
inline bool is_unexpected_eof(std::error_code ec) { return ec == make_error_code(StreamErrc::unexpected_eof); }

// Receives until buf is full. Gives a cleared code, unexpected_eof when the
// stream ends early (also when the socket was shut down), or the system error.
// An empty buf succeeds without receiving.
std::error_code recv_exact(ByteStream& stream, MutableByteView buf);

// recv_exact as a ProtocolError: the early end is Closed, anything else Io
// (including the time-out of a socket with a read time-out).
std::expected<void, ProtocolError> read_exact_or_closed(ByteStream& stream, MutableByteView buf);

// A connected stream socket that this object owns and closes: the record
// layer's view of a platform socket, which does the system calls (writes never
// raise SIGPIPE; a read time-out is errc::timed_out).
class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(platform::TcpSocket socket) : socket_(std::move(socket)) {}
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  // A second owned handle of the same connection (dup), for the other half.
  std::expected<std::unique_ptr<SocketStream>, std::error_code> duplicate() const;
  platform::TcpSocket& socket() { return socket_; }

  std::expected<std::size_t, std::error_code> read_some(MutableByteView buf) override;
  std::error_code write_all(ByteView data) override;
  void shutdown() override;

 private:
  platform::TcpSocket socket_;
};

}  // namespace velkrin::wire

template <>
struct std::is_error_code_enum<velkrin::wire::StreamErrc> : std::true_type {};
