#include "core/pairing/qr_proof.h"

#include "core/pairing/derive.h"
#include "core/pairing/labels.h"

namespace velkrin::pairing {

namespace {

// The session id salts the key, so a proof made for one connection is worth
// nothing on another.
Key32 qr_key(const QrSecret& secret, ByteView session_id) {
  return hkdf_sha256_32(session_id, secret.view(), as_bytes(kQrProofLabel));
}

}  // namespace

bool verify_qr_proof(const QrSecret& secret, ByteView session_id, ByteView proof) {
  const Key32 key = qr_key(secret, session_id);
  return hmac_sha256_verify_parts(key.view(), {as_bytes("initiator")}, proof);
}

QrProof responder_qr_proof(const QrSecret& secret, ByteView session_id) {
  const Key32 key = qr_key(secret, session_id);
  return hmac_sha256_parts(key.view(), {as_bytes("responder")});
}

}  // namespace velkrin::pairing
