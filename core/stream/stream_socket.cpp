/*
 * Runs the PC side of the stream handshake on a connected socket and passes the result on as a
 * StreamConnection. Control goes from the hello through the registry lookup and the reply to the
 * client proof, and only then are the record reader and writer built from the direction keys. One
 * deadline, fixed at entry, covers both reads. A bad preamble or a missing grant is answered with
 * a refusal message; a wrong client proof just returns the error. serve_stream_socket logs
 * failures and gives a finished connection to the runner.
 */
#include "core/stream/stream_socket.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <system_error>

#include "core/log/log.h"
#include "core/wire/byte_stream.h"

namespace velkrin::stream {

namespace {

using wire::ErrorCode;
using wire::ProtocolError;

ProtocolError peer_closed() {
  return wire::error_new(ErrorCode::HandshakeFailed, "stream: peer closed during handshake");
}

// Sends the refusal (its failure changes nothing: the socket closes anyway).
ProtocolError refuse(platform::TcpSocket& socket, ErrorCode code, std::string_view msg) {
  const auto bytes = stream_refusal(code);
  (void)socket.write_all(bytes);
  // The error carries the same code that went to the phone; the text stays on this side.
  return wire::error_new(code, msg);
}

// Fills out before the deadline. The receive time-out is set to what is left
// before every read, so a peer that trickles its bytes cannot stretch the
// handshake beyond its budget.
std::expected<void, ProtocolError> read_exact_by(platform::TcpSocket& socket, std::span<std::uint8_t> out,
                                                 const identity::MonotonicClock& clock,
                                                 identity::MonotonicInstant deadline) {
  const auto timed_out = [] { return ProtocolError::io(std::make_error_code(std::errc::timed_out)); };
  std::size_t got = 0;
  while (got < out.size()) {
    const auto left = deadline - clock.now();
    if (left <= std::chrono::nanoseconds::zero()) return std::unexpected(timed_out());
    // Rounded up: a zero time-out would mean none at all.
    const auto wait = std::max(std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds(1));
    // With 1.2 ms left the wait is 2 ms, so a read may end slightly after the deadline. If bytes
    // are still missing then, the next pass finds no time left and stops.
    if (auto r = socket.set_recv_timeout(wait); !r) return std::unexpected(ProtocolError::io(r.error()));
    auto n = socket.read_some(out.subspan(got));
    if (!n) return std::unexpected(ProtocolError::io(n.error()));
    // Zero bytes means the peer closed its end. Without this exit the loop would spin until the
    // deadline.
    if (*n == 0) return std::unexpected(peer_closed());
    got += *n;
  }
  return {};
}

}  // namespace

std::expected<StreamConnection, ProtocolError> accept_stream_handshake(platform::TcpSocket socket,
                                                                       StreamRegistry& registry,
                                                                       const StreamPeerCheck& peer_trusted,
                                                                       const StreamHandshakeOptions& options) {
  const identity::MonotonicClock& clock = *options.clock;
  // A shared budget, not one per message: with 10 s in total, a hello that takes 7 s leaves at
  // most 3 s for the reply and the proof. options.clock is dereferenced unchecked, so it must be
  // set.
  const auto deadline = clock.now() + options.recv_timeout;
  // The handshake messages are small, and Nagle's algorithm could hold them back.
  if (auto r = socket.set_nodelay(true); !r) return std::unexpected(ProtocolError::io(r.error()));
  if (auto r = socket.set_recv_timeout(options.recv_timeout); !r) return std::unexpected(ProtocolError::io(r.error()));

  std::array<std::uint8_t, kStreamHelloSize> hello{};
  if (auto r = read_exact_by(socket, hello, clock, deadline); !r) return std::unexpected(r.error());
  if (!std::equal(kStreamPreamble.begin(), kStreamPreamble.end(), hello.begin()))
    return std::unexpected(refuse(socket, ErrorCode::VersionUnsupported, "stream: preamble"));

  StreamId id{};
  StreamNonce client_nonce{};
  // The id is at bytes 8 to 23 of the hello and the client nonce at 24 to 55.
  std::copy_n(hello.begin() + kStreamPreambleSize, kStreamIdSize, id.begin());
  std::copy_n(hello.begin() + kStreamPreambleSize + kStreamIdSize, kStreamNonceSize, client_nonce.begin());

  auto grant = registry.live_grant(id, clock.now(), peer_trusted);
  // An unknown id, an expired grant and a phone that is no longer trusted all end here with the
  // same code, so the phone cannot tell which it was.
  if (!grant) return std::unexpected(refuse(socket, ErrorCode::UnknownPeer, "stream: unknown or expired stream id"));

  StreamServerHello server = stream_server_hello(id, grant->key, client_nonce);
  if (auto r = socket.write_all(server.reply); !r) return std::unexpected(ProtocolError::io(r.error()));

  std::array<std::uint8_t, kStreamProofSize> proof{};
  if (auto r = read_exact_by(socket, proof, clock, deadline); !r) return std::unexpected(r.error());
  auto keys = check_stream_client_proof(server, proof);
  if (!keys) return std::unexpected(keys.error());

  // read_exact_by left the time-out at what remained of the handshake budget, so the full value is
  // set again for the records that follow.
  if (auto r = socket.set_recv_timeout(options.recv_timeout); !r) return std::unexpected(ProtocolError::io(r.error()));
  // Reader and writer each own a duplicate, so either can be destroyed without closing the handle
  // the other uses.
  auto read_half = socket.dup();
  if (!read_half) return std::unexpected(ProtocolError::io(read_half.error()));
  auto write_half = socket.dup();
  if (!write_half) return std::unexpected(ProtocolError::io(write_half.error()));

  StreamConnection conn;
  conn.stream_id = id;
  conn.peer = std::move(grant->peer);
  // The PC reads with c2s and writes with s2c, the reverse of the phone; swapping them would leave
  // the two ends with different keys in each direction.
  conn.reader = std::make_unique<wire::RecordReader>(std::make_unique<wire::SocketStream>(std::move(*read_half)),
                                                     keys->c2s.view());
  conn.writer = std::make_unique<wire::RecordWriter>(std::make_unique<wire::SocketStream>(std::move(*write_half)),
                                                     keys->s2c.view());
  // Moved last, because both duplicates are taken from it above.
  conn.socket = std::move(socket);
  return conn;
}

void serve_stream_socket(platform::TcpSocket socket, StreamRegistry& registry, const StreamPeerCheck& peer_trusted,
                         const StreamRunner& runner, const StreamHandshakeOptions& options) {
  auto conn = accept_stream_handshake(std::move(socket), registry, peer_trusted, options);
  if (!conn) {
    log::info("stream socket refused", {{"error", conn.error().display()}});
    return;
  }
  // The runner takes over the connection. With an empty runner it is destroyed when this function
  // returns.
  if (runner) runner(std::move(*conn));
}

// Reads one frame and decodes it; a failure of either step reaches the caller as a ProtocolError.
std::expected<MediaRecord, ProtocolError> read_media_record(wire::RecordReader& reader) {
  auto frame = wire::read_frame(reader);
  if (!frame) return std::unexpected(frame.error());
  return decode_media_record(*frame);
}

}  // namespace velkrin::stream
