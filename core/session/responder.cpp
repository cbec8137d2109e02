/*
 * Takes a phone's connection from its first byte to running session threads. accept_session
 * prepares the socket and lets ResponderHandshake check the preamble and run the Noise messages;
 * the resulting keys then feed a record writer and reader, and pairing modes run their exchange
 * over these before the threads start. Up to the acceptance reply a refusal can go out as a plain
 * eight-byte reply; after it, only as an encrypted frame. Each failure inside accept_session
 * passes through closing(), which shuts the connection down.
 */
#include "core/session/responder.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "core/pairing/labels.h"
#include "core/session/pairing_exchange.h"
#include "core/wire/control_messages.h"
#include "core/wire/frame.h"

namespace velkrin::session {

namespace {

using wire::ErrorCode;
using wire::ProtocolError;

ProtocolError noise_error(const std::string& what) {
  return wire::error_new(ErrorCode::HandshakeFailed, "noise: " + what);
}

// The handshake of one connection: what has been read and not yet used, and
// what is queued for the socket. Every step ends with one write of the queue.
class ResponderHandshake {
 public:
  // Keeps references and a view, so the connection, the config and the encoded Hello must outlive
  // the call to run().
  ResponderHandshake(Connection& connection, const ResponderConfig& config, ByteView hello_payload)
      : conn_(connection), config_(config), hello_payload_(hello_payload) {}

  // Call once per connection. One time budget covers the preamble and message 1 together, and XX
  // gets a fresh one for message 3.
  std::expected<HandshakeOutcome, ProtocolError> run() {
    start_step();
    if (auto r = read_until(kPreambleSize); !r) return fail(r.error());
    PreambleBytes bytes{};
    const Bytes taken = *take_prefix(input_, kPreambleSize);
    std::copy(taken.begin(), taken.end(), bytes.begin());
    // Stands in when the config has no slot. Being empty, it makes the pairing modes fail for lack
    // of a window, while the reconnect modes do not need one.
    pairing::PairingSlot no_slot;
    auto preamble = check_preamble(bytes, config_.pairing_slot ? *config_.pairing_slot : no_slot, pending_);
    if (!preamble) return fail(preamble.error());
    const SessionMode mode = preamble->mode();

    // Noise mixes the prologue into the handshake hash, so both sides must use the same bytes. If
    // a preamble byte was altered on the way, the handshake fails to decrypt.
    const Prologue prologue = noise_prologue(bytes);
    noise::HandshakeOptions options;
    // Only reconnect_ik uses IK, where the phone already knows the PC's static key. Both pairing
    // modes and reconnect_xx use XX.
    options.pattern = mode == SessionMode::reconnect_ik ? noise::Pattern::IK : noise::Pattern::XX;
    options.role = noise::Role::responder;
    options.prologue.assign(prologue.begin(), prologue.end());
    options.local_static = &config_.static_private;
    auto state = noise::HandshakeState::create(options);
    if (!state) return fail(noise_error(state.error()));

    // Message 1.
    auto first = read_message();
    if (!first) return fail(first.error());
    auto first_payload = state->read_message(*first);
    // The phone is still waiting for its preamble reply at this point, so the refusal can take
    // that form.
    if (!first_payload) return fail(reject_preamble(pending_, ErrorCode::HandshakeFailed));
    std::optional<Hello> peer_hello;
    // In IK the phone's static key and Hello arrive in message 1, so trust is settled before the
    // PC answers. XX brings them only in message 3.
    if (mode == SessionMode::reconnect_ik) {
      const auto peer = state->remote_static();
      if (!peer) return fail(wire::error_new(ErrorCode::MalformedFrame, "no rs"));
      if (auto accepted = check_peer_accepted(config_, mode, *peer); !accepted)
        return fail(reject_preamble(pending_, accepted.error()));
      // A trusted key already: from here on it is no stranger's handshake.
      if (config_.peer_proven) config_.peer_proven();
      auto hello = decode_hello(*first_payload);
      if (!hello) return fail(reject_preamble(pending_, ErrorCode::MalformedFrame));
      peer_hello = std::move(*hello);
    }
    // The payload of XX message 1 is not looked at.

    // Message 2, behind the acceptance reply, in one write.
    auto second = state->write_message(hello_payload_);
    if (!second) return fail(noise_error(second.error()));
    const auto accept = acceptance_reply(mode);
    pending_.insert(pending_.end(), accept.begin(), accept.end());
    // The length goes high byte first, as read_message expects from the other side: 300 bytes are
    // sent as 01 2c.
    pending_.push_back(static_cast<std::uint8_t>(second->size() >> 8));
    pending_.push_back(static_cast<std::uint8_t>(second->size()));
    append(pending_, *second);
    if (auto w = flush(); !w) return fail(w.error());
    // IK is complete after two messages. peer_hello is set here because the branch for message 1
    // tests the same mode.
    if (mode == SessionMode::reconnect_ik) {
      auto outcome = finish_handshake(mode, state->local_static_public(), *state, std::move(*peer_hello));
      if (!outcome) return fail(outcome.error());
      return outcome;
    }

    // Message 3 (XX).
    start_step();
    auto third = read_message();
    if (!third) return fail(third.error());
    auto third_payload = state->read_message(*third);
    // The acceptance reply is already out, so no rejection reply can follow. Nothing is queued,
    // and the phone just sees the connection end.
    if (!third_payload) return fail(noise_error(third_payload.error()));
    auto hello = decode_hello(*third_payload);
    if (!hello) return fail(hello.error());
    auto outcome = finish_handshake(mode, state->local_static_public(), *state, std::move(*hello));
    if (!outcome) return fail(outcome.error());
    // This is the first point in XX at which the peer's key is known. The pairing modes pass at
    // once, since they accept every key.
    if (auto accepted = check_peer_accepted(config_, mode, outcome->peer_static); !accepted) {
      // The phone already holds the transport keys: tell it why, encrypted.
      Bytes plain;
      wire::write_frame_header(wire::encode_error_msg(wire::error_with_message(accepted.error(), "peer not accepted")),
                               plain);
      // Uses the send key that accept_session would otherwise give to the record writer. As this
      // path ends in an error, that writer is never made, and no two ciphers count records
      // separately under one key.
      wire::CipherState cipher(outcome->send_key.view());
      wire::RawBuffer records;
      const ByteView parts[] = {ByteView(plain)};
      if (wire::seal_records(cipher, parts, records))
        pending_.insert(pending_.end(), records.data(), records.data() + records.size());
      return fail(wire::error_new(accepted.error(), "peer not accepted"));
    }
    // A pairing peer is not reported here, because any key gets this far in those modes;
    // accept_session does it once the exchange has succeeded.
    if (mode == SessionMode::reconnect_xx && config_.peer_proven) config_.peer_proven();
    return outcome;
  }

 private:
  // Reads only what the current unit still lacks, so that no byte of the
  // phone's first transport record is swallowed here.
  // Each read may wait only for what is left of the step's time.
  std::expected<void, ProtocolError> read_until(std::size_t total) {
    // total is the size input_ must reach, not the number of bytes to add. Short reads are
    // appended until it is met.
    while (input_.size() < total) {
      // Rounded up so that a remainder of 0.4 ms becomes 1 ms; rounded down it would be 0 and
      // count as run out. The deadline is fixed, so a phone sending one byte at a time gains no
      // extra time.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(step_deadline_ - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) {
        return std::unexpected(ProtocolError::io(std::make_error_code(std::errc::timed_out)));
      }
      if (const auto ec = conn_.set_read_timeout(left)) return std::unexpected(ProtocolError::io(ec));
      Bytes more(total - input_.size());
      auto n = conn_.read_some(more);
      if (!n) return std::unexpected(ProtocolError::io(n.error()));
      // A connection shut down under the read reads as its end (the socket
      // gives 0 for it on every system).
      if (*n == 0) return std::unexpected(ProtocolError::closed());
      more.resize(*n);
      append(input_, more);
    }
    return {};
  }

  void start_step() { step_deadline_ = std::chrono::steady_clock::now() + config_.handshake_step_timeout; }

  // Reads the two length bytes first, then the body. With 01 2c in front the length is 300, so
  // input_ must reach 302 bytes. The length bytes stay in input_ until take_handshake_message
  // removes both parts.
  std::expected<Bytes, ProtocolError> read_message() {
    if (auto r = read_until(2); !r) return std::unexpected(r.error());
    const std::size_t len = (std::size_t{input_[0]} << 8) | input_[1];
    if (auto r = read_until(2 + len); !r) return std::unexpected(r.error());
    return *take_handshake_message(input_);
  }

  std::expected<void, ProtocolError> flush() {
    if (pending_.empty()) return {};
    const std::error_code ec = conn_.write_all(pending_);
    // Cleared even when the write failed, or fail() would send the same bytes a second time.
    pending_.clear();
    if (ec) return std::unexpected(ProtocolError::io(ec));
    return {};
  }

  // A failed step still sends what it queued (a rejection reply or an Error
  // frame); whether that write works no longer matters.
  std::unexpected<ProtocolError> fail(ProtocolError e) {
    if (!pending_.empty()) (void)conn_.write_all(pending_);
    pending_.clear();
    return std::unexpected(std::move(e));
  }

  Connection& conn_;
  const ResponderConfig& config_;
  ByteView hello_payload_;
  // Empty again after each unit is taken, because read_until never asks for more than the unit
  // needs.
  Bytes input_;
  // Replies wait here so that the acceptance and message 2 leave in one write. reject_preamble
  // replaces the content instead of adding to it.
  Bytes pending_;
  // Must be set by start_step before the first read, as read_until measures its time against it.
  std::chrono::steady_clock::time_point step_deadline_{};
};

std::unexpected<ProtocolError> closing(Connection& connection, ProtocolError e) {
  connection.shutdown();
  return std::unexpected(std::move(e));
}

}  // namespace

// The label fills bytes 0 to 18 and the preamble bytes 19 to 26. The assertion stops the build if
// the label's length changes, which would otherwise shift the preamble or overrun the array.
Prologue noise_prologue(const PreambleBytes& preamble) {
  Prologue p{};
  const auto label = as_bytes(pairing::kNoisePrologueLabel);
  static_assert(pairing::kNoisePrologueLabel.size() + kPreambleSize == kPrologueSize);
  std::copy(label.begin(), label.end(), p.begin());
  std::copy(preamble.begin(), preamble.end(), p.begin() + static_cast<std::ptrdiff_t>(label.size()));
  return p;
}

std::optional<Bytes> take_prefix(Bytes& input, std::size_t n) {
  if (input.size() < n) return std::nullopt;
  Bytes head(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
  input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
  return head;
}

// With 00 03 aa bb cc dd in the buffer it returns aa bb cc and leaves dd. A length of 00 00 gives
// an empty message, which is not the same as none. An incomplete message leaves the buffer as it
// was.
std::optional<Bytes> take_handshake_message(Bytes& input) {
  if (input.size() < 2) return std::nullopt;
  const std::size_t len = (std::size_t{input[0]} << 8) | input[1];
  if (input.size() < 2 + len) return std::nullopt;
  Bytes message(input.begin() + 2, input.begin() + 2 + static_cast<std::ptrdiff_t>(len));
  input.erase(input.begin(), input.begin() + 2 + static_cast<std::ptrdiff_t>(len));
  return message;
}

std::expected<void, wire::ErrorCode> check_peer_accepted(const ResponderConfig& config, SessionMode mode,
                                                         const crypto::X25519Public& peer_static) {
  if (mode != SessionMode::reconnect_ik && mode != SessionMode::reconnect_xx) return {};
  // Without a trust store no device can be known, so each reconnecting phone is refused as
  // unknown.
  if (!config.trust_store) return std::unexpected(ErrorCode::UnknownPeer);
  identity::TrustState state = identity::TrustState::unknown;
  {
    // The lock covers only the look-up; the state is copied out and judged after it is released.
    std::lock_guard lock(config.trust_store->mutex);
    state = identity::trusted_revoked_state(config.trust_store->store.devices, peer_static).state;
  }
  switch (state) {
    case identity::TrustState::trusted:
      return {};
    case identity::TrustState::revoked:
      return std::unexpected(ErrorCode::Revoked);
    case identity::TrustState::unknown:
      break;
  }
  // Also reached by a state outside the three cases, so anything not plainly trusted is refused.
  return std::unexpected(ErrorCode::UnknownPeer);
}

// Call only after the pattern's last message, when the hash is final and the state can be split.
// connection_rank is left for accept_session to fill in.
std::expected<HandshakeOutcome, wire::ProtocolError> finish_handshake(SessionMode mode,
                                                                      const crypto::X25519Public& local_static,
                                                                      const noise::HandshakeState& state,
                                                                      Hello peer_hello) {
  const auto peer = state.remote_static();
  if (!peer) return std::unexpected(wire::error_new(ErrorCode::HandshakeFailed, "no remote static"));
  HandshakeOutcome out;
  out.peer_hello = std::move(peer_hello);
  out.peer_static = *peer;
  out.local_static = local_static;
  out.handshake_hash = state.handshake_hash();
  const noise::TransportKeys keys = state.split();
  // The PC is the responder, so it sends with the responder's key and receives with the
  // initiator's. Swapped keys would make the first record fail to decrypt on both sides.
  out.send_key = keys.responder_to_initiator;
  out.recv_key = keys.initiator_to_responder;
  out.mode = mode;
  return out;
}

std::unique_ptr<wire::RecordWriter> transport_new(std::unique_ptr<wire::ByteStream> stream, ByteView send_key) {
  return std::make_unique<wire::RecordWriter>(std::move(stream), send_key);
}

void send_error_frame(wire::RecordWriter& writer, wire::ErrorCode code, std::string_view message) {
  (void)wire::send_frame(writer, wire::encode_error_msg(wire::error_with_message(code, message)));
}

std::error_code set_up_session_connection(Connection& conn) {
  if (const auto ec = conn.set_nodelay()) return ec;
  (void)conn.set_buffer_sizes(kSessionSocketBuffer);
  return {};
}

std::expected<AcceptedSession, wire::ProtocolError> accept_session(std::unique_ptr<Connection> connection,
                                                                   const ResponderConfig& config,
                                                                   const SessionHooks& hooks) {
  const auto start = SessionClock::now();
  // Taken before any read, so the time the phone needs for its handshake does not affect it.
  const std::uint64_t rank = next_connection_rank();
  // Stays valid while connection owns the object. After the move into spawn_session_threads below,
  // it must not be used.
  Connection& conn = *connection;
  if (const auto ec = set_up_session_connection(conn)) return closing(conn, ProtocolError::io(ec));
  if (const auto ec = conn.set_read_timeout(config.handshake_step_timeout)) return closing(conn, ProtocolError::io(ec));
  const std::optional<std::string> peer_address = conn.peer_address();

  const Hello ours{config.name, config.role, kPcMinorVersion, local_caps(effective_caps(hooks), config.role)};
  // ResponderHandshake only views these bytes, so they must live until run() returns.
  const Bytes hello_payload = encode_hello(ours);

  auto outcome = ResponderHandshake(conn, config, hello_payload).run();
  if (!outcome) return closing(conn, outcome.error());
  outcome->connection_rank = rank;
  // Covers the handshake alone. The other duration, worked out at the end, also includes any
  // pairing exchange.
  const auto handshake_time = SessionClock::now() - start;

  // The writer and the reader each own a handle of their own, while the original goes to the
  // session, which can then shut the connection down.
  auto write_half = conn.duplicate();
  if (!write_half) return closing(conn, ProtocolError::io(write_half.error()));
  auto read_half = conn.duplicate();
  if (!read_half) return closing(conn, ProtocolError::io(read_half.error()));
  auto writer = transport_new(std::move(*write_half), outcome->send_key.view());
  auto reader = std::make_unique<wire::RecordReader>(std::move(*read_half), outcome->recv_key.view());

  std::optional<PairingResult> pairing;
  const SessionMode mode = outcome->mode;
  if (mode == SessionMode::qr_pairing || mode == SessionMode::pin_pairing) {
    // Checked before the exchange begins. The phone gets only a general message, encrypted, while
    // the caller gets the exact error.
    if (auto ok = check_peer_config(config.role, config.http_port, config.http_spki_sha256); !ok) {
      send_error_frame(*writer, ErrorCode::PairingFailed, "responder misconfigured");
      return closing(conn, ok.error());
    }
    // The handshake's reads left a step's remainder as the time-out.
    if (const auto ec = conn.set_read_timeout(config.handshake_step_timeout)) return closing(conn, ProtocolError::io(ec));
    PairingContext ctx{config, hooks, *outcome, *reader, *writer, peer_address};
    auto paired = run_pairing_exchange(ctx);
    if (!paired) return closing(conn, paired.error());
    pairing = std::move(*paired);
    if (config.peer_proven) config.peer_proven();
  }

  // Must come before the session threads start, or the handshake's time-out would carry over into
  // the session's reads.
  if (const auto ec = conn.set_read_timeout(std::chrono::milliseconds(0))) return closing(conn, ProtocolError::io(ec));
  return spawn_session_threads(config, hooks, std::move(*outcome), std::move(reader), std::move(writer),
                               std::move(connection), SessionClock::now() - start, handshake_time, std::move(pairing));
}

std::expected<AcceptedSession, wire::ProtocolError> accept_session(platform::TcpSocket socket,
                                                                   const ResponderConfig& config,
                                                                   const SessionHooks& hooks) {
  return accept_session(std::make_unique<TcpConnection>(std::move(socket)), config, hooks);
}

}  // namespace velkrin::session
