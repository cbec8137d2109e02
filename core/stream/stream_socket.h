#pragma once
// The PC's side of a media-stream socket: the handshake on a connection the
// listener diverted, and the two record halves it leaves behind.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "core/identity/clock.h"
#include "core/stream/media_record.h"
#include "core/stream/stream_handshake.h"
#include "core/stream/stream_registry.h"
#include "core/wire/frame.h"
#include "core/wire/record.h"
#include "platform/tcp_socket.h"

namespace velkrin::stream {

inline constexpr std::chrono::milliseconds kStreamRecvTimeout{10'000};

// An established stream socket. The runner owns it from the handshake to the
// end of the stream; dropping it closes every handle.
struct StreamConnection {
  StreamId stream_id{};
  std::string peer;  // device id text of the grant's phone
  std::unique_ptr<wire::RecordReader> reader;  // phone-to-PC records (c2s key)
  std::unique_ptr<wire::RecordWriter> writer;  // PC-to-phone records (s2c key)
  // A third handle of the connection: other threads shut the stream down
  // through it, and it names the connection's addresses.
  platform::TcpSocket socket;
};

struct StreamHandshakeOptions {
  // The whole handshake, from the first byte of the hello to the last byte of
  // the phone's proof, must fit in this budget, however the peer paces its
  // bytes; afterwards it is the receive time-out of the records.
  std::chrono::milliseconds recv_timeout = kStreamRecvTimeout;
  // Measures the handshake's budget and the grant's lifetime.
  const identity::MonotonicClock* clock = &identity::steady_clock();
};

// Runs the handshake on a socket whose first queued bytes are the phone's
// 56-byte hello. Owns the socket: on failure it is closed, after the 8-byte
// refusal for a bad preamble (100 "stream: preamble") or for a stream id
// without a live grant of a trusted phone (201 "stream: unknown or expired
// stream id"), with nothing sent otherwise: 200 "stream: peer closed during
// handshake", 200 "stream: client proof", or the I/O error (the time-out
// included: errc::timed_out once the budget is spent). The grant is never
// removed here. Runs on the caller's thread;
// takes the registry's lock only to copy the grant's key.
std::expected<StreamConnection, wire::ProtocolError> accept_stream_handshake(
    platform::TcpSocket socket, StreamRegistry& registry, const StreamPeerCheck& peer_trusted,
    const StreamHandshakeOptions& options = {});

// What runs an established stream; called on the connection's thread.
using StreamRunner = std::function<void(StreamConnection)>;

// The stream-socket handler's accept operation: the handshake, then the runner
// on success. A refused socket is logged at info level as "stream socket
// refused" with the error. Returns when the runner returns.
void serve_stream_socket(platform::TcpSocket socket, StreamRegistry& registry, const StreamPeerCheck& peer_trusted,
                         const StreamRunner& runner, const StreamHandshakeOptions& options = {});

// Reads and decodes the next record of a stream; the reader's failures and
// decode_media_record's. After a failure the stream ends.
std::expected<MediaRecord, wire::ProtocolError> read_media_record(wire::RecordReader& reader);

}  // namespace velkrin::stream
