#pragma once
// What a finished handshake yields.
#include <cstdint>

#include "core/crypto/hash.h"
#include "core/crypto/secure.h"
#include "core/crypto/x25519.h"
#include "core/session/hello.h"
#include "core/session/preamble.h"

namespace velkrin::session {

struct HandshakeOutcome {
  Hello peer_hello;
  crypto::X25519Public peer_static{};
  crypto::X25519Public local_static{};
  crypto::Sha256Digest handshake_hash{};  // the session identifier of a pairing, input of the HTTP token
  crypto::Secret<32> send_key;            // responder to initiator; wiped on release
  crypto::Secret<32> recv_key;            // initiator to responder; wiped on release
  SessionMode mode = SessionMode::reconnect_xx;
  // The connection's rank (next_connection_rank) from the start of its
  // accept_session.
  std::uint64_t connection_rank = 0;
};

// A process-wide count, one per connection whose accept_session starts.
// A phone opens a new connection only after its earlier one began, so the
// later session of a phone always has the higher rank, whichever of the two
// finishes its handshake (or pairing) first. Any thread.
std::uint64_t next_connection_rank();

}  // namespace velkrin::session
