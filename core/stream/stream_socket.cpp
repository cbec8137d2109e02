#include "core/stream/stream_socket.h"

#include <algorithm>
#include <array>
#include <span>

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
  return wire::error_new(code, msg);
}

std::expected<void, ProtocolError> read_exact(platform::TcpSocket& socket, std::span<std::uint8_t> out) {
  auto r = socket.read_exact(out);
  if (!r) return std::unexpected(ProtocolError::io(r.error()));
  if (!*r) return std::unexpected(peer_closed());
  return {};
}

}  // namespace

std::expected<StreamConnection, ProtocolError> accept_stream_handshake(platform::TcpSocket socket,
                                                                       StreamRegistry& registry,
                                                                       const StreamPeerCheck& peer_trusted,
                                                                       const StreamHandshakeOptions& options) {
  if (auto r = socket.set_nodelay(true); !r) return std::unexpected(ProtocolError::io(r.error()));
  if (auto r = socket.set_recv_timeout(options.recv_timeout); !r) return std::unexpected(ProtocolError::io(r.error()));

  std::array<std::uint8_t, kStreamHelloSize> hello{};
  if (auto r = read_exact(socket, hello); !r) return std::unexpected(r.error());
  if (!std::equal(kStreamPreamble.begin(), kStreamPreamble.end(), hello.begin()))
    return std::unexpected(refuse(socket, ErrorCode::VersionUnsupported, "stream: preamble"));

  StreamId id{};
  StreamNonce client_nonce{};
  std::copy_n(hello.begin() + kStreamPreambleSize, kStreamIdSize, id.begin());
  std::copy_n(hello.begin() + kStreamPreambleSize + kStreamIdSize, kStreamNonceSize, client_nonce.begin());

  auto grant = registry.live_grant(id, options.clock->now(), peer_trusted);
  if (!grant) return std::unexpected(refuse(socket, ErrorCode::UnknownPeer, "stream: unknown or expired stream id"));

  StreamServerHello server = stream_server_hello(id, grant->key, client_nonce);
  if (auto r = socket.write_all(server.reply); !r) return std::unexpected(ProtocolError::io(r.error()));

  std::array<std::uint8_t, kStreamProofSize> proof{};
  if (auto r = read_exact(socket, proof); !r) return std::unexpected(r.error());
  auto keys = check_stream_client_proof(server, proof);
  if (!keys) return std::unexpected(keys.error());

  if (auto r = socket.set_recv_timeout(options.recv_timeout); !r) return std::unexpected(ProtocolError::io(r.error()));
  auto read_half = socket.dup();
  if (!read_half) return std::unexpected(ProtocolError::io(read_half.error()));
  auto write_half = socket.dup();
  if (!write_half) return std::unexpected(ProtocolError::io(write_half.error()));

  StreamConnection conn;
  conn.stream_id = id;
  conn.peer = std::move(grant->peer);
  conn.reader = std::make_unique<wire::RecordReader>(std::make_unique<wire::SocketStream>(std::move(*read_half)),
                                                     keys->c2s.view());
  conn.writer = std::make_unique<wire::RecordWriter>(std::make_unique<wire::SocketStream>(std::move(*write_half)),
                                                     keys->s2c.view());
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
  if (runner) runner(std::move(*conn));
}

std::expected<MediaRecord, ProtocolError> read_media_record(wire::RecordReader& reader) {
  auto frame = wire::read_frame(reader);
  if (!frame) return std::unexpected(frame.error());
  return decode_media_record(*frame);
}

}  // namespace velkrin::stream
