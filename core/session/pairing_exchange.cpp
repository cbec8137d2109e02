/*
 * Runs the responder's side of a pairing once the handshake is done. run_pairing_exchange has the
 * phone prove the QR secret or the PIN, takes the pairing window out of the shared slot, swaps
 * PeerConfigs and lets complete_pairing save the device. If a step after the proof and before the
 * save fails, reopen_after_failure puts a fresh window into the slot. The slot and the trust store
 * are shared and each has its own lock; the slot is not held while waiting for a frame from the
 * phone.
 */
#include "core/session/pairing_exchange.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/crypto/hash.h"
#include "core/encoding/encoding.h"
#include "core/identity/clock.h"
#include "core/identity/device_id.h"
#include "core/pairing/cpace.h"
#include "core/pairing/qr_proof.h"
#include "core/session/hello.h"
#include "core/session/http_token.h"
#include "core/wire/control_messages.h"
#include "core/wire/core_message.h"
#include "core/wire/frame.h"

namespace velkrin::session {

using wire::ErrorCode;
using wire::ProtocolError;

namespace {

constexpr std::size_t kMaxDroppedExtensions = 64;
constexpr std::size_t kRemoteMessageMax = 256;
constexpr std::size_t kDiagnosticMax = 60;
// Appears only in the text of the final error; the limit that is enforced is pairing::kMaxReopens.
constexpr std::uint32_t kReopenLimitShown = 3;

}  // namespace


namespace {

// Lets a reason sent by the phone through only if it is one of the known words, so free text from
// the peer never ends up in the place of a reason word.
bool is_reason_word(std::string_view w) {
  return std::ranges::find(wire::kTransferReasons, w) != std::end(wire::kTransferReasons);
}

std::string hex32(const wire::Bytes32& b) { return encoding::hex_encode(ByteView(b)); }

// Type name first, then the fields that help a reader of the log; never a
// secret (the pairing fields are public shares and MACs, shown shortened).
std::string diagnostic(const wire::CoreMessage& m) {
  // The branch is picked at compile time from the type held. A message type without a branch of
  // its own is reported as "Extension". Shares and MACs are cut to 16 hex digits, their first
  // eight bytes.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, wire::Ping>) return fmt::format("Ping {{ n: {} }}", v.n);
        else if constexpr (std::is_same_v<T, wire::Pong>) return fmt::format("Pong {{ n: {} }}", v.n);
        else if constexpr (std::is_same_v<T, wire::Close>) return "Close";
        else if constexpr (std::is_same_v<T, wire::ErrorMsg>) return fmt::format("Error {{ code: {} }}", static_cast<int>(v.code));
        else if constexpr (std::is_same_v<T, wire::PairPake>) return "PairPake { y: " + hex32(v.y).substr(0, 16) + " }";
        else if constexpr (std::is_same_v<T, wire::PairConfirm>) return "PairConfirm { mac: " + hex32(v.mac).substr(0, 16) + " }";
        else if constexpr (std::is_same_v<T, wire::PairQrProof>) return "PairQrProof { mac: " + hex32(v.mac).substr(0, 16) + " }";
        else if constexpr (std::is_same_v<T, wire::PairRecord>) return fmt::format("PairRecord {{ name: {}, role: {} }}", v.name, v.role);
        else if constexpr (std::is_same_v<T, wire::Revoke>) return "Revoke";
        else if constexpr (std::is_same_v<T, wire::Offer>) return "Offer";
        else if constexpr (std::is_same_v<T, wire::Accept>) return "Accept";
        else if constexpr (std::is_same_v<T, wire::Reject>) return "Reject";
        else if constexpr (std::is_same_v<T, wire::Data>) return "Data";
        else if constexpr (std::is_same_v<T, wire::ChunkHash>) return "ChunkHash";
        else if constexpr (std::is_same_v<T, wire::FileEnd>) return "FileEnd";
        else if constexpr (std::is_same_v<T, wire::FileDone>) return "FileDone";
        else if constexpr (std::is_same_v<T, wire::Cancel>) return "Cancel";
        else if constexpr (std::is_same_v<T, wire::Clipboard>) return "Clipboard";
        else if constexpr (std::is_same_v<T, wire::ClipboardAck>) return "ClipboardAck";
        else if constexpr (std::is_same_v<T, wire::Text>) return fmt::format("Text {{ text: {} }}", v.text);
        else if constexpr (std::is_same_v<T, wire::TextAck>) return "TextAck";
        else return "Extension";
      },
      m);
}

// The result of the send is dropped on purpose: the callers are already failing and return their
// own error, whether or not the phone gets this frame.
void send_error_msg(wire::RecordWriter& writer, const wire::ErrorMsg& e) {
  (void)wire::send_frame(writer, wire::encode_error_msg(e));
}

void send_error_plain(wire::RecordWriter& writer, ErrorCode code, std::string_view msg) {
  send_error_msg(writer, wire::error_with_message(code, msg));
}

// 205 and the local text joined to its reason word.
ProtocolError reason_error(ErrorCode code, std::string_view word, std::string_view text) {
  return wire::error_new(code, fmt::format("{}: {}", word, text));
}

// reopens is the count carried by the new window and stays 0 when none was opened.
struct ReopenOutcome {
  bool reopened = false;
  std::uint32_t reopens = 0;
};

// Puts a new window into the slot in place of the one this pairing used up, and tells the host its
// PIN. Does nothing when no window was taken or when the slot has been filled again in the
// meantime.
ReopenOutcome reopen_after_failure(pairing::PairingSlot& slot, const std::optional<pairing::PairingWindow>& taken,
                                   const PairingReopenedHook& hook, std::optional<std::string_view> reason) {
  if (!taken || taken->reopens > pairing::kMaxReopens) return {};
  PairingReopened record;
  {
    auto guard = slot.lock();
    if (guard->has_value()) return {};  // the host opened a newer offer meanwhile
    pairing::PairingWindow fresh = pairing::reopen_pairing_window(*taken);
    // The count is carried over from the used window, so it grows across failures: a window taken
    // with 1 goes back with 2.
    fresh.reopens = taken->reopens + 1;
    // The record is filled before fresh is moved into the slot, as fresh must not be read after
    // that.
    record.pin = std::string(fresh.pin.text());
    record.generation = fresh.generation;
    if (reason) record.reason = std::string(*reason);
    record.reopens = fresh.reopens;
    *guard = std::move(fresh);
  }
  // Called after the lock's scope has ended, so host code does not run while the slot is held.
  if (hook) hook(record);
  // Wipes this record's copy of the PIN once the hook has returned; the window in the slot keeps
  // its own.
  crypto::secure_wipe(record.pin.data(), record.pin.size());
  return {true, record.reopens};
}

}  // namespace

// Returns the next message that matters to the pairing. Extension frames are skipped, and an error
// frame from the phone becomes a remote ProtocolError, so callers never get an ErrorMsg as a
// message.
std::expected<wire::CoreMessage, ProtocolError> read_pairing_frame(wire::RecordReader& reader) {
  std::size_t dropped = 0;
  for (;;) {
    auto frame = wire::read_frame(reader);
    if (!frame) return std::unexpected(frame.error());
    auto msg = wire::decode_core_message(*frame);
    if (!msg) return std::unexpected(msg.error());
    if (std::holds_alternative<wire::Extension>(*msg)) {
      // 64 extension frames are skipped and the 65th ends the pairing. The counter starts again at
      // each call, so the bound applies to each awaited message and keeps a stream of such frames
      // from holding the loop forever.
      if (++dropped > kMaxDroppedExtensions)
        return std::unexpected(
            wire::error_new(ErrorCode::UnexpectedMessage, "too many unknown extension frames during pairing"));
      continue;
    }
    if (const auto* e = std::get_if<wire::ErrorMsg>(&*msg)) {
      const std::string cut = cut_utf8(e->msg, kRemoteMessageMax);
      std::optional<std::string_view> word;
      // A known reason word wins. Without one, an expired pairing is taken as "no_window", so the
      // message "gone" is reported as "no_window: gone"; with any other code the text stays as it
      // is.
      if (e->reason && is_reason_word(*e->reason))
        word = *e->reason;
      else if (e->code == ErrorCode::PairingExpired)
        word = "no_window";
      return std::unexpected(
          ProtocolError::remote(e->code, word ? fmt::format("{}: {}", *word, cut) : cut));
    }
    return std::move(*msg);
  }
}

ProtocolError unexpected_message(const wire::CoreMessage& m) {
  return wire::error_new(ErrorCode::UnexpectedMessage, "unexpected " + cut_utf8(diagnostic(m), kDiagnosticMax));
}

// Finds the reason word for an error: protocol and remote errors carry it in their message text,
// I/O errors are mapped from their error code. Other kinds give nothing.
std::optional<std::string> inbox_path_error(const ProtocolError& e) {
  if (e.is_protocol() || e.is_remote()) {
    if (auto w = wire::reason_word_of(e.message())) return std::string(*w);
    return std::nullopt;
  }
  if (const auto* io = std::get_if<wire::IoErr>(&e.variant())) return std::string(wire::reason_word_for_io(io->ec));
  return std::nullopt;
}

namespace {

// Takes the secret from the window, checks the phone's proof and answers with our own. No window
// and an expired code share one error code and differ in the reason word.
std::expected<void, ProtocolError> qr_exchange(PairingContext& ctx, pairing::PairingSlot& slot) {
  std::optional<pairing::QrSecret> secret;
  // Carries the finding out of the locked scope, so the error frame is sent after the slot is
  // released.
  bool no_window = false;
  {
    auto guard = slot.lock();
    if (!guard->has_value())
      no_window = true;
    else
      secret = pairing::rotate_qr_secret(**guard);
  }
  if (no_window) {
    send_error_msg(ctx.writer, wire::error_with_reason(ErrorCode::PairingExpired, "no_window", "no pairing window"));
    return std::unexpected(reason_error(ErrorCode::PairingExpired, "no_window", "no pairing window"));
  }
  if (!secret) {
    send_error_msg(ctx.writer, wire::error_with_reason(ErrorCode::PairingExpired, "qr_expired",
                                                       "QR code expired; scan the new one or use the PIN"));
    return std::unexpected(reason_error(ErrorCode::PairingExpired, "qr_expired", "QR secret expired"));
  }
  auto msg = read_pairing_frame(ctx.reader);
  if (!msg) return std::unexpected(msg.error());
  const auto* proof = std::get_if<wire::PairQrProof>(&*msg);
  if (!proof) return std::unexpected(unexpected_message(*msg));
  // Both proofs are computed over this connection's handshake hash, which ties them to this one
  // session.
  const ByteView sid(ctx.outcome.handshake_hash);
  if (!pairing::verify_qr_proof(*secret, sid, ByteView(proof->mac))) {
    send_error_plain(ctx.writer, ErrorCode::PairingFailed, "bad QR proof");
    return std::unexpected(wire::error_new(ErrorCode::PairingFailed, "bad QR proof"));
  }
  // Our proof goes out only after the phone's has been verified, so a peer that does not know the
  // secret gets none from us.
  return wire::send_frame(ctx.writer, wire::encode_pair_qr_proof(pairing::responder_qr_proof(*secret, sid)));
}

// CPace with the phone as the initiator: its share, our share, its confirmation tag, our tag. The
// window is looked at only after the first share has arrived, so expiry is judged at that moment
// and not when the connection began.
std::expected<void, ProtocolError> pin_exchange(PairingContext& ctx, pairing::PairingSlot& slot) {
  auto first = read_pairing_frame(ctx.reader);
  if (!first) return std::unexpected(first.error());
  const auto* pake = std::get_if<wire::PairPake>(&*first);
  if (!pake) return std::unexpected(unexpected_message(*first));

  pairing::Pin pin;
  {
    auto guard = slot.lock();
    if (!guard->has_value() || (*guard)->expired(identity::steady_clock().now())) {
      send_error_msg(ctx.writer,
                     wire::error_with_reason(ErrorCode::PairingExpired, "no_window", "pairing window expired"));
      return std::unexpected(reason_error(ErrorCode::PairingExpired, "no_window", "pairing window expired"));
    }
    // The attempt is noted before the PIN is used, ahead of any key work or reply.
    if (!pairing::note_pin_attempt(**guard)) {
      send_error_plain(ctx.writer, ErrorCode::PinAttemptsExceeded, "too many PIN attempts; wait");
      return std::unexpected(wire::error_new(ErrorCode::PinAttemptsExceeded, "10 PIN attempts in 5 min"));
    }
    // A copy is taken so that the lock can be released before the exchange goes on and waits for
    // the phone again.
    pin = (*guard)->pin;
  }

  const ByteView sid(ctx.outcome.handshake_hash);
  pairing::CpaceState state = pairing::cpace_start(pin.text(), sid);
  // Copied out now because state is moved into cpace_finish, while the share is still needed for
  // our frame and both tags.
  const pairing::CpaceShare y_r = state.share;
  // A view into first, which must therefore stay alive and unchanged to the end; the next frame is
  // read into a variable of its own.
  const ByteView y_i(pake->y);
  auto isk = pairing::cpace_finish(std::move(state), y_i, ByteView(y_r), y_i);
  if (!isk) {
    (void)pairing::record_wrong_pin(slot);
    return std::unexpected(isk.error());
  }
  const pairing::CpaceConfirmKeys keys = pairing::cpace_confirm_keys(*isk);
  wire::Bytes32 share{};
  std::ranges::copy(y_r, share.begin());
  if (auto sent = wire::send_frame(ctx.writer, wire::encode_pair_pake(share)); !sent) return sent;

  auto second = read_pairing_frame(ctx.reader);
  // A failed read or another message leaves confirm null and so counts as a wrong PIN, just like a
  // bad tag. Hanging up after seeing our share does not save the phone an attempt.
  const auto* confirm = second ? std::get_if<wire::PairConfirm>(&*second) : nullptr;
  if (!confirm || !pairing::cpace_verify_confirm(keys.key_a, sid, y_i, ByteView(y_r), ByteView(confirm->mac))) {
    send_error_plain(ctx.writer, ErrorCode::PairingFailed, "wrong PIN");
    return std::unexpected(pairing::record_wrong_pin(slot));
  }
  // Our tag uses key_b and the phone's was checked with key_a, so sending the phone's own tag back
  // would not pass for ours.
  const auto tag = pairing::cpace_confirm_tag(keys.key_b, sid, y_i, ByteView(y_r));
  wire::Bytes32 mac{};
  std::ranges::copy(tag, mac.begin());
  return wire::send_frame(ctx.writer, wire::encode_pair_confirm(mac));
}

// Takes the result of sending our record as an argument, so a failed send is returned at once
// instead of waiting for an answer.
std::expected<PeerConfig, ProtocolError> read_peer_config(std::expected<void, ProtocolError> sent,
                                                         wire::RecordReader& reader) {
  if (!sent) return std::unexpected(sent.error());
  auto msg = read_pairing_frame(reader);
  if (!msg) return std::unexpected(msg.error());
  const auto* record = std::get_if<wire::PairRecord>(&*msg);
  if (!record) return std::unexpected(unexpected_message(*msg));
  return peer_config_from(*record);
}

}  // namespace

// Turns the phone's PeerConfig and the handshake result into a trusted device and saves it. The
// store in memory changes only if the save succeeds.
std::expected<PairingResult, ProtocolError> complete_pairing(SharedTrustStore& trust, const HandshakeOutcome& outcome,
                                                             const PeerConfig& phone,
                                                             const std::optional<std::string>& peer_address) {
  const std::uint64_t now = identity::unix_now_ms();
  identity::TrustedDevice dev;
  dev.device_id = identity::device_id_text_for_key(outcome.peer_static);
  dev.static_pk = encoding::hex_encode(ByteView(outcome.peer_static));
  dev.name = phone.name;
  dev.role = phone.role;
  dev.paired_at_ms = now;
  dev.last_seen_ms = now;
  if (phone.http_spki_sha256) dev.http_spki_sha256 = encoding::hex_encode(*phone.http_spki_sha256);
  dev.http_port = phone.http_port;
  {
    // Only the token's SHA-256 is stored: whoever reads trusted.json cannot
    // present it. A presented token is hashed before it is compared.
    const auto token = derive_http_token(outcome.handshake_hash);
    dev.http_token = stored_http_token(token);
  }
  dev.last_addr = peer_address;

  // Held through the search, the change and the save, so no one else who takes this lock sees an
  // entry that may still be rolled back.
  std::lock_guard lock(trust.mutex);
  const identity::TrustStore before = trust.store;
  auto& devices = trust.store.devices;
  auto same = std::ranges::find_if(devices, [&](const auto& d) { return d.static_pk == dev.static_pk; });
  if (same != devices.end()) {
    // Pairing again with the same key replaces the entry, token included, but paired_at_ms never
    // goes backwards: with 900 stored and a clock now at 500, it stays 900 while last_seen_ms
    // becomes 500.
    dev.paired_at_ms = std::max(dev.paired_at_ms, same->paired_at_ms);
    *same = dev;
  } else {
    devices.push_back(dev);
  }
  if (auto saved = identity::save_trust_store(trust.store); !saved) {
    // Undoes the change in memory, or the device would count as trusted until a restart without
    // being in the file.
    trust.store = before;
    return std::unexpected(wire::error_new(
        ErrorCode::PairingFailed,
        fmt::format("store_failed: could not save the pairing; pair again ({})", saved.error().display())));
  }
  return PairingResult{std::move(dev), pairing::security_words(outcome.local_static, outcome.peer_static)};
}

wire::Frame post_pairing_clip_frame() {
  wire::Frame f;
  f.type = 0x83;
  f.flags = 0x01;
  // 0xA0 is an empty CBOR map.
  f.payload = Bytes{0xA0};
  return f;
}

std::expected<PairingResult, ProtocolError> run_pairing_exchange(PairingContext& ctx) {
  if (!ctx.config.pairing_slot || !ctx.config.trust_store) {
    send_error_plain(ctx.writer, ErrorCode::PairingFailed, "responder misconfigured");
    return std::unexpected(wire::error_new(ErrorCode::PairingFailed, "responder misconfigured"));
  }
  pairing::PairingSlot& slot = *ctx.config.pairing_slot;
  // Any mode other than qr_pairing is handled as a PIN pairing.
  auto proved = ctx.outcome.mode == SessionMode::qr_pairing ? qr_exchange(ctx, slot) : pin_exchange(ctx, slot);
  // The window has not been taken out yet, so a failed proof needs no reopening here.
  if (!proved) return std::unexpected(proved.error());

  // The offer is used up: no other connection can pair with it any more.
  std::optional<pairing::PairingWindow> taken;
  {
    auto guard = slot.lock();
    taken = std::move(*guard);
    // Moving from an optional leaves it engaged with a moved-from window, so the reset is what
    // really empties the slot.
    guard->reset();
  }

  const PeerConfig ours = pairing_peer_config(ctx.config.name, ctx.config.role, ctx.config.http_spki_sha256,
                                              ctx.config.http_port);
  auto phone = read_peer_config(wire::send_frame(ctx.writer, encode_peer_config(ours)), ctx.reader);
  if (!phone) {
    (void)reopen_after_failure(slot, taken, ctx.hooks.pairing_reopened, std::nullopt);
    return std::unexpected(phone.error());
  }
  if (ctx.hooks.pairing_progress) ctx.hooks.pairing_progress(1);

  auto done = complete_pairing(*ctx.config.trust_store, ctx.outcome, *phone, ctx.peer_address);
  if (!done) {
    ProtocolError e = done.error();
    const auto reason = inbox_path_error(e);
    // Reopening comes before the error frame because the frame tells the phone the new window's
    // count.
    const auto reopen = reopen_after_failure(slot, taken, ctx.hooks.pairing_reopened, reason);
    wire::ErrorMsg frame = wire::error_with_reason(ErrorCode::PairingFailed, "store_failed", "could not save the pairing");
    if (reopen.reopened) frame.reopens = reopen.reopens;
    send_error_msg(ctx.writer, frame);
    // Only a local protocol error gets the extra text, such as "a new pairing code is open (1 of
    // 3)"; other kinds are returned unchanged.
    if (reopen.reopened && e.is_protocol())
      e = wire::error_new(e.code(), fmt::format("{}; a new pairing code is open ({} of {})", e.message(),
                                                reopen.reopens, kReopenLimitShown));
    return std::unexpected(std::move(e));
  }
  // Sent only when both sides set bit 0 in their PeerConfig caps. Ours is always set through
  // kPeerConfigCaps, so the phone's bit and the hook flag decide.
  if (!ctx.hooks.skip_clip_notice && (ours.caps & 1u) && (phone->caps & 1u)) {
    if (auto sent = wire::send_frame(ctx.writer, post_pairing_clip_frame()); !sent)
      return std::unexpected(sent.error());
  }
  return std::move(*done);
}

}  // namespace velkrin::session
