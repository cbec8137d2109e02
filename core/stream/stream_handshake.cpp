/*
 * Computes the messages, proofs and keys of the stream handshake, without any socket I/O. On the
 * PC side stream_server_hello builds the reply, and the same StreamServerHello then goes to
 * check_stream_client_proof, which hands over the direction keys or wipes them. On the phone side
 * stream_client_finish reads the server nonce from the reply and reruns the server's derivation,
 * so both ends share one schedule. A difference in stream id, stream key or client nonce between
 * the ends therefore shows up as a proof mismatch.
 */
#include "core/stream/stream_handshake.h"

#include <algorithm>

#include "core/crypto/random.h"
#include "core/pairing/derive.h"

namespace velkrin::stream {

namespace {

using Transcript = std::array<std::uint8_t, kStreamTranscriptSize>;

// The four fields fill the array exactly: 8 + 16 + 32 + 32 = 88 bytes. Their widths are fixed, so
// no length prefixes are needed to keep them apart. A new field must also grow
// kStreamTranscriptSize, or the copies run past the end.
Transcript transcript_of(const StreamId& id, const StreamNonce& client_nonce, const StreamNonce& server_nonce) {
  Transcript t{};
  auto out = std::copy(kStreamPreamble.begin(), kStreamPreamble.end(), t.begin());
  out = std::copy(id.begin(), id.end(), out);
  out = std::copy(client_nonce.begin(), client_nonce.end(), out);
  std::copy(server_nonce.begin(), server_nonce.end(), out);
  return t;
}

}  // namespace

StreamServerHello stream_server_hello_with_nonce(const StreamId& stream_id, const StreamKey& stream_key,
                                                 const StreamNonce& client_nonce, const StreamNonce& server_nonce) {
  const Transcript transcript = transcript_of(stream_id, client_nonce, server_nonce);
  const pairing::Key32 auth_key = pairing::hkdf_sha256_32({}, stream_key.view(), as_bytes(kStreamAuthLabel));
  // The role word goes in front of the transcript so that the two proofs differ although key and
  // transcript are the same. Without it, the server proof sent back unchanged would pass as the
  // client proof.
  crypto::Sha256Digest server_proof =
      pairing::hmac_sha256_parts(auth_key.view(), {as_bytes(kResponderRole), transcript});

  StreamServerHello hello;
  hello.expected_client_proof =
      crypto::Secret<kStreamProofSize>(pairing::hmac_sha256_parts(auth_key.view(), {as_bytes(kInitiatorRole), transcript}));

  // Client nonce at 0 to 31, server nonce at 32 to 63; both ends must keep this order or their
  // keys differ. The stream id is not part of the salt, so it binds the proofs but leaves the keys
  // unchanged.
  std::array<std::uint8_t, 2 * kStreamNonceSize> salt{};
  std::copy(client_nonce.begin(), client_nonce.end(), salt.begin());
  std::copy(server_nonce.begin(), server_nonce.end(), salt.begin() + kStreamNonceSize);
  hello.keys.c2s = pairing::hkdf_sha256_32(salt, stream_key.view(), as_bytes(kStreamC2sLabel));
  hello.keys.s2c = pairing::hkdf_sha256_32(salt, stream_key.view(), as_bytes(kStreamS2cLabel));
  hello.keys_present = true;

  auto out = std::copy(kStreamPreamble.begin(), kStreamPreamble.end(), hello.reply.begin());
  out = std::copy(server_nonce.begin(), server_nonce.end(), out);
  std::copy(server_proof.begin(), server_proof.end(), out);
  crypto::secure_wipe(server_proof.data(), server_proof.size());
  return hello;
}

StreamServerHello stream_server_hello(const StreamId& stream_id, const StreamKey& stream_key,
                                      const StreamNonce& client_nonce) {
  StreamNonce server_nonce{};
  crypto::random_bytes(server_nonce);
  return stream_server_hello_with_nonce(stream_id, stream_key, client_nonce, server_nonce);
}

std::expected<StreamKeys, wire::ProtocolError> check_stream_client_proof(StreamServerHello& hello,
                                                                         ByteView client_proof) {
  // The size test short-circuits, so ct_equal gets two inputs of equal length.
  const bool match = hello.keys_present && client_proof.size() == kStreamProofSize &&
                     crypto::ct_equal(client_proof, hello.expected_client_proof.view());
  if (!match) {
    crypto::secure_wipe(hello.keys.c2s.mut());
    crypto::secure_wipe(hello.keys.s2c.mut());
    hello.keys_present = false;
    return std::unexpected(wire::error_new(wire::ErrorCode::HandshakeFailed, "stream: client proof"));
  }
  // Copied out before the wipe, since the hello gives up its keys here. Clearing keys_present
  // sends a later call down the mismatch path even with the right proof.
  StreamKeys keys = hello.keys;
  crypto::secure_wipe(hello.keys.c2s.mut());
  crypto::secure_wipe(hello.keys.s2c.mut());
  hello.keys_present = false;
  return keys;
}

std::array<std::uint8_t, kStreamHelloSize> stream_client_hello(const StreamId& stream_id,
                                                               const StreamNonce& client_nonce) {
  std::array<std::uint8_t, kStreamHelloSize> hello{};
  auto out = std::copy(kStreamPreamble.begin(), kStreamPreamble.end(), hello.begin());
  out = std::copy(stream_id.begin(), stream_id.end(), out);
  std::copy(client_nonce.begin(), client_nonce.end(), out);
  return hello;
}

std::expected<StreamClientFinish, wire::ProtocolError> stream_client_finish(const StreamId& stream_id,
                                                                            const StreamKey& stream_key,
                                                                            const StreamNonce& client_nonce,
                                                                            ByteView reply) {
  const auto bad = [] { return wire::error_new(wire::ErrorCode::HandshakeFailed, "stream: server proof"); };
  // The size is tested first, which keeps the preamble compare and the fixed offsets below inside
  // the reply.
  if (reply.size() != kStreamReplySize || !std::equal(kStreamPreamble.begin(), kStreamPreamble.end(), reply.begin()))
    return std::unexpected(bad());
  StreamNonce server_nonce{};
  std::copy_n(reply.begin() + kStreamPreambleSize, kStreamNonceSize, server_nonce.begin());
  // Both sides derive the same values; the server's copy gives the proofs.
  StreamServerHello same = stream_server_hello_with_nonce(stream_id, stream_key, client_nonce, server_nonce);
  // Compares bytes 40 to 71, the proof alone. The client proof and the keys are returned only
  // after this match.
  if (!crypto::ct_equal(reply.subspan(kStreamPreambleSize + kStreamNonceSize),
                        ByteView(same.reply).subspan(kStreamPreambleSize + kStreamNonceSize)))
    return std::unexpected(bad());
  StreamClientFinish out;
  std::copy(same.expected_client_proof.array().begin(), same.expected_client_proof.array().end(),
            out.client_proof.begin());
  out.keys = same.keys;
  return out;
}

std::array<std::uint8_t, kStreamRefusalSize> stream_refusal(wire::ErrorCode code) {
  const auto c = static_cast<std::uint16_t>(code);
  // Code 201 is 0x00C9 and ends the message as 00 C9. The sixth byte is 0xFF where the stream
  // preamble has 0x05, so a refusal cannot pass for the start of a reply.
  return {'V', 'K', 'X', 0x00, 0x01, 0xFF, static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)};
}

}  // namespace velkrin::stream
