#pragma once
// The proofs by which the phone and the PC show each other that they know the
// QR secret of the open pairing window, bound to one connection by the Noise
// handshake hash.
#include <array>
#include <cstdint>

#include "core/bytes.h"
#include "core/crypto/hash.h"
#include "core/pairing/pairing_window.h"

namespace velkrin::pairing {

inline constexpr std::size_t kSessionIdSize = 32;
inline constexpr std::size_t kQrProofSize = 32;

using QrProof = crypto::Sha256Digest;

// True when proof is HMAC(QR key, "initiator"); constant time.
bool verify_qr_proof(const QrSecret& secret, ByteView session_id, ByteView proof);

// The PC's answer: HMAC(QR key, "responder").
QrProof responder_qr_proof(const QrSecret& secret, ByteView session_id);

}  // namespace velkrin::pairing
