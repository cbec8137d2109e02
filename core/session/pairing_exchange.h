#pragma once
// The pairing step of accept_session: after the Noise_XX handshake of a QR
// (mode 1) or PIN (mode 2) connection, the phone proves it knows the PC's
// open pairing offer and the pairing is stored. This is the joint where that
// exchange plugs into the handshake; run_pairing_exchange is its one entry.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/identity/trust_store.h"
#include "core/pairing/security_words.h"
#include "core/session/handshake_outcome.h"
#include "core/session/responder_config.h"
#include "core/session/session_hooks.h"
#include "core/wire/core_message.h"
#include "core/wire/record.h"
#include "core/text/utf8.h"

namespace velkrin::session {

// A fresh pairing: the device as stored and the four security words.
struct PairingResult {
  identity::TrustedDevice device;
  pairing::SecurityWords words;
};

// Everything the exchange may use. Connection thread only; reader and writer
// belong to the connection until the session starts.
struct PairingContext {
  const ResponderConfig& config;
  const SessionHooks& hooks;
  const HandshakeOutcome& outcome;
  wire::RecordReader& reader;
  wire::RecordWriter& writer;
  std::optional<std::string> peer_address;  // last_addr of a new pairing
};

// Runs the exchange and the pairing completion for outcome.mode (1 or 2).
// Gives the PairingResult, or the error accept_session ends with after the
// exchange has sent the phone whatever reply the failure calls for. A failure
// after the offer was taken reopens it with a fresh PIN and QR secret, at most
// three times per first offer.
std::expected<PairingResult, wire::ProtocolError> run_pairing_exchange(PairingContext& ctx);

// The next core message that is neither an Error frame nor an extension
// frame. Up to 64 extension frames are dropped; the 65th gives 103. The
// phone's Error frame becomes a Remote error: its reason word (or no_window
// for a 205 without one), ": ", and its msg cut to 256 bytes.
std::expected<wire::CoreMessage, wire::ProtocolError> read_pairing_frame(wire::RecordReader& reader);

// 103 "unexpected " and the message's type name and fields, cut to 60 bytes.
wire::ProtocolError unexpected_message(const wire::CoreMessage& m);

// text cut to at most max bytes at a UTF-8 character boundary.
using text::cut_utf8;

// The reason word of an error: the word opening a Protocol or Remote message,
// the I/O kind's word for Io, none otherwise.
std::optional<std::string> inbox_path_error(const wire::ProtocolError& e);

// Stores the phone (replacing a record with the same key in place) and gives
// the result; on a failed save the list is put back and the error is 203
// "store_failed: could not save the pairing; pair again (...)".
std::expected<PairingResult, wire::ProtocolError> complete_pairing(SharedTrustStore& trust,
                                                                   const HandshakeOutcome& outcome,
                                                                   const PeerConfig& phone,
                                                                   const std::optional<std::string>& peer_address);

// Frame 0x83, flags 0x01, payload {} (0xA0): the clipboard notice after pairing.
wire::Frame post_pairing_clip_frame();

}  // namespace velkrin::session
