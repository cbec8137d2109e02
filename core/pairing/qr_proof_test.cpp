/*
 * Tests the keyed functions against published vectors first, then the QR proofs built on them. The
 * phone's side is rebuilt here from the primitives, so the PC's checks are compared with a
 * separate construction of the same proof rather than with themselves.
 */
#include "core/pairing/qr_proof.h"

#include <gtest/gtest.h>

#include "core/pairing/derive.h"
#include "core/testing/test_util.h"

namespace velkrin::pairing {
namespace {

using velkrin::testing::hex;
using velkrin::testing::unhex;

// RFC 5869 test cases 1 and 3, first 32 bytes of output.
TEST(HkdfSha256_32, Rfc5869) {
  // Both RFC cases use this same input key; they differ in salt and info.
  const Bytes ikm(22, 0x0b);
  EXPECT_EQ(hex(hkdf_sha256_32(unhex("000102030405060708090a0b0c"), ikm, unhex("f0f1f2f3f4f5f6f7f8f9")).view()),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
  EXPECT_EQ(hex(hkdf_sha256_32({}, ikm, {}).view()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
  EXPECT_EQ(hkdf_sha256_32(Bytes(32, 0), ikm, {}).array(), hkdf_sha256_32({}, ikm, {}).array());
}

// RFC 4231 test case 2, with the message given in pieces.
TEST(HmacParts, ConcatenationOfParts) {
  const auto key = to_bytes("Jefe");
  const auto whole = hmac_sha256_parts(key, {as_bytes("what do ya want for nothing?")});
  EXPECT_EQ(hex(whole), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty part in the middle adds nothing to the message, so the tag stays the same.
  EXPECT_EQ(hmac_sha256_parts(key, {as_bytes("what do ya "), as_bytes(""), as_bytes("want for nothing?")}), whole);

  // The split falls at another place than above, which shows that part boundaries leave no trace
  // in the tag.
  EXPECT_TRUE(hmac_sha256_verify_parts(key, {as_bytes("what do ya want "), as_bytes("for nothing?")}, whole));
  auto flipped = whole;
  // Changing the very last byte shows that the comparison reaches the end of the tag.
  flipped[31] ^= 1;
  EXPECT_FALSE(hmac_sha256_verify_parts(key, {as_bytes("what do ya want for nothing?")}, flipped));
  // These 16 bytes are a correct prefix; the wrong length alone must make the check fail.
  EXPECT_FALSE(hmac_sha256_verify_parts(key, {as_bytes("what do ya want for nothing?")}, ByteView(whole).first(16)));
}

QrSecret secret_of(std::uint8_t fill) {
  QrSecret s;
  s.array().fill(fill);
  return s;
}

// The phone's proof as the phone builds it, from the primitives directly.
crypto::Sha256Digest phone_proof(const QrSecret& secret, ByteView sid, std::string_view role = "initiator") {
  // The label is spelled out instead of using kQrProofLabel, so an edit to that constant fails
  // these tests instead of changing both sides together.
  const auto key = hkdf_sha256_32(sid, secret.view(), as_bytes("velkrin qr proof v1"));
  return hmac_sha256_parts(key.view(), {as_bytes(role)});
}

TEST(QrProof, BoundToSecretSessionAndRole) {
  const auto secret = secret_of(0x11);
  const Bytes sid(32, 0x22);
  const Bytes other_sid(32, 0x23);
  EXPECT_TRUE(verify_qr_proof(secret, sid, phone_proof(secret, sid)));
  // The session id is the HKDF salt, so another id gives another key and the proof no longer
  // matches.
  EXPECT_FALSE(verify_qr_proof(secret, other_sid, phone_proof(secret, sid)));
  EXPECT_FALSE(verify_qr_proof(secret_of(0x12), sid, phone_proof(secret, sid)));
  // The PC accepts only the initiator's proof and answers with the responder's.
  EXPECT_FALSE(verify_qr_proof(secret, sid, phone_proof(secret, sid, "responder")));
  EXPECT_EQ(responder_qr_proof(secret, sid), phone_proof(secret, sid, "responder"));
  // Without distinct roles, one side's proof could be sent back as the other's.
  EXPECT_NE(responder_qr_proof(secret, sid), phone_proof(secret, sid));
}

}  // namespace
}  // namespace velkrin::pairing
