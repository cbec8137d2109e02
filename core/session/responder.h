#pragma once
// The PC's side of every session connection, from the first byte to a running
// session: preamble, Noise handshake (the PC is always the responder), trust
// check, transport, pairing for the pairing modes, then the session threads.
#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

#include "core/bytes.h"
#include "core/noise/handshake.h"
#include "core/session/connection.h"
#include "core/session/handshake_outcome.h"
#include "core/session/preamble.h"
#include "core/session/responder_config.h"
#include "core/session/session_handle.h"
#include "core/session/session_hooks.h"
#include "core/wire/protocol_error.h"
#include "core/wire/record.h"
#include "platform/tcp_socket.h"

namespace velkrin::session {

// The default budget of each handshake step (ResponderConfig).
inline constexpr std::chrono::milliseconds kHandshakeReadTimeout{10000};
inline constexpr std::size_t kPrologueSize = 27;
// A session socket's send and receive buffers. The system would grow them to
// megabytes during a transfer, and a Ping, Pong or Cancel waits behind all
// that is buffered; this still covers a local network's bandwidth-delay
// product many times over.
inline constexpr std::uint32_t kSessionSocketBuffer = 512 * 1024;

using Prologue = std::array<std::uint8_t, kPrologueSize>;

// Sets a session's connection up before its first frame: no Nagle delay on
// small frames, and buffers held at kSessionSocketBuffer (only a tuning: a
// session runs as well with the system's own sizes, so its failure is
// ignored). The error is the first setting's; connection thread only.
std::error_code set_up_session_connection(Connection& conn);

// Runs the whole handshake on the calling thread (the listener's thread for
// this connection; many may run at once) and starts the session. The
// connection is owned from the first byte: on failure it has been closed,
// after the phone was sent whatever reply the failure calls for.
std::expected<AcceptedSession, wire::ProtocolError> accept_session(std::unique_ptr<Connection> connection,
                                                                   const ResponderConfig& config,
                                                                   const SessionHooks& hooks);
std::expected<AcceptedSession, wire::ProtocolError> accept_session(platform::TcpSocket socket,
                                                                   const ResponderConfig& config,
                                                                   const SessionHooks& hooks);

// The 19-byte context label, then the 8 preamble bytes exactly as received.
Prologue noise_prologue(const PreambleBytes& preamble);

// The first n buffered bytes, removed; none (buffer untouched) while fewer are there.
std::optional<Bytes> take_prefix(Bytes& input, std::size_t n);
// A whole handshake message (2-byte big-endian length, then the message),
// removed without its length; none while it is incomplete.
std::optional<Bytes> take_handshake_message(Bytes& input);

// Modes 1 and 2 accept every key. Modes 3 and 4 take the trust-store lock for
// the look-up: a trusted device passes, a revoked one gives Revoked (202), an
// unknown key UnknownPeer (201).
std::expected<void, wire::ErrorCode> check_peer_accepted(const ResponderConfig& config, SessionMode mode,
                                                         const crypto::X25519Public& peer_static);

// The outcome of a complete handshake; 200 "no remote static" when the state
// holds no peer key.
std::expected<HandshakeOutcome, wire::ProtocolError> finish_handshake(SessionMode mode,
                                                                      const crypto::X25519Public& local_static,
                                                                      const noise::HandshakeState& state,
                                                                      Hello peer_hello);

// The sending half on a duplicate handle, the send key's counter at 0.
std::unique_ptr<wire::RecordWriter> transport_new(std::unique_ptr<wire::ByteStream> stream, ByteView send_key);

// Sends the Error frame {code, message}; the outcome is ignored.
void send_error_frame(wire::RecordWriter& writer, wire::ErrorCode code, std::string_view message);

}  // namespace velkrin::session
