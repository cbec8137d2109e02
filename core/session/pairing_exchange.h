#pragma once
// The pairing step of accept_session: after the Noise_XX handshake of a QR
// (mode 1) or PIN (mode 2) connection, the phone proves it knows the PC's
// open pairing offer and the pairing is stored. This is the joint where that
// exchange plugs into the handshake; run_pairing_exchange is its one entry.
#include <expected>
#include <optional>
#include <string>

#include "core/identity/trust_store.h"
#include "core/pairing/security_words.h"
#include "core/session/handshake_outcome.h"
#include "core/session/responder_config.h"
#include "core/session/session_hooks.h"
#include "core/wire/record.h"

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
// exchange has sent the phone whatever reply the failure calls for.
//
// Pairing is not built yet: the phone gets the Error frame {203, "pairing not
// available"} and the connection ends with 203 "pairing not available".
std::expected<PairingResult, wire::ProtocolError> run_pairing_exchange(PairingContext& ctx);

}  // namespace velkrin::session
