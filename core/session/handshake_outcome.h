#pragma once
// What a finished handshake yields.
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
};

}  // namespace velkrin::session
