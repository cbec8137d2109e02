#pragma once
// What the host gives every connection: the PC's identity and the shared
// state that a handshake and a session consult.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/crypto/x25519.h"
#include "core/identity/trust_store.h"
#include "core/pairing/pairing_window.h"

namespace velkrin::session {

// The host's one trust store behind its trust-store lock. Whoever searches or
// changes `store` holds `mutex`, also while trusted.json is written, and never
// while waiting on the network or for another lock.
struct SharedTrustStore {
  std::mutex mutex;
  identity::TrustStore store;  // guarded by mutex
};

// Read-only for the handshake and the session; copied into each session's
// reader thread. The private key wipes itself when a copy goes away.
struct ResponderConfig {
  std::string name;  // the PC's name, sent in its Hello and PeerConfig
  std::filesystem::path inbox;
  std::shared_ptr<SharedTrustStore> trust_store;
  std::shared_ptr<pairing::PairingSlot> pairing_slot;
  crypto::X25519Private static_private;
  crypto::X25519Public static_public{};
  std::optional<std::uint16_t> http_port;
  std::optional<Bytes> http_spki_sha256;  // 32 bytes
  std::uint8_t role = 0;
  // The whole of each handshake step that the phone sends (the preamble with
  // the first message; the third message) must arrive within this, however
  // its bytes are paced.
  std::chrono::milliseconds handshake_step_timeout{10'000};
  // Called on the connection's thread as soon as the peer has proved a key
  // this PC trusts (a reconnect's trust check passed, or a pairing finished),
  // before the rest of the handshake; may be empty. The listener sets it per
  // connection, so that a phone's handshake no longer counts as a stranger's.
  std::function<void()> peer_proven;
};

}  // namespace velkrin::session
