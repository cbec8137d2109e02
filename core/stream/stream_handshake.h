#pragma once
// Opening a media-stream socket: the phone proves that it holds the key of a
// grant it received over its session, and both ends derive one key per
// direction for the records that follow.
//
//   phone -> PC  hello, 56 bytes:  stream preamble (8) | stream id (16) | client nonce (32)
//   PC -> phone  reply, 72 bytes:  stream preamble (8) | server nonce (32) | server proof (32)
//   phone -> PC  client proof, 32 bytes
//   or PC -> phone refusal, 8 bytes: "VKX" 00 01 FF | code (u16 BE), then close
//
// transcript = preamble | stream id | client nonce | server nonce (88 bytes)
// auth key   = HKDF(salt empty, stream key, auth label)
// proofs     = HMAC(auth key, "responder" | transcript), HMAC(auth key, "initiator" | transcript)
// c2s, s2c   = HKDF(salt client nonce | server nonce, stream key, direction label)
#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "core/bytes.h"
#include "core/crypto/secure.h"
#include "core/stream/stream_control.h"
#include "core/wire/protocol_error.h"

namespace velkrin::stream {

inline constexpr std::size_t kStreamPreambleSize = 8;
inline constexpr std::size_t kStreamNonceSize = 32;
inline constexpr std::size_t kStreamProofSize = 32;
inline constexpr std::size_t kStreamHelloSize = kStreamPreambleSize + kStreamIdSize + kStreamNonceSize;  // 56
inline constexpr std::size_t kStreamReplySize = kStreamPreambleSize + kStreamNonceSize + kStreamProofSize;  // 72
inline constexpr std::size_t kStreamRefusalSize = 8;
inline constexpr std::size_t kStreamTranscriptSize = kStreamHelloSize + kStreamNonceSize;  // 88

// "VKX", version 0, minor 1, mode 5 (media stream), two zero bytes; compared
// as a whole.
inline constexpr std::array<std::uint8_t, kStreamPreambleSize> kStreamPreamble = {'V', 'K', 'X', 0x00,
                                                                                  0x01, 0x05, 0x00, 0x00};

// Context labels; the phone uses the same bytes.
inline constexpr std::string_view kStreamAuthLabel = "velkrin stream auth v1";  // 22 bytes
inline constexpr std::string_view kStreamC2sLabel = "velkrin stream c2s v1";    // 21 bytes
inline constexpr std::string_view kStreamS2cLabel = "velkrin stream s2c v1";    // 21 bytes
inline constexpr std::string_view kResponderRole = "responder";
inline constexpr std::string_view kInitiatorRole = "initiator";

using StreamNonce = std::array<std::uint8_t, kStreamNonceSize>;

// The two direction keys of an established stream socket.
struct StreamKeys {
  crypto::Secret<32> c2s;  // phone-to-PC records
  crypto::Secret<32> s2c;  // PC-to-phone records
};

// What the PC holds between its reply and the phone's proof.
struct StreamServerHello {
  std::array<std::uint8_t, kStreamReplySize> reply{};
  crypto::Secret<kStreamProofSize> expected_client_proof;
  StreamKeys keys;
  bool keys_present = false;
};

// Draws the server nonce from the system's secure source, derives the keys and
// both proofs and builds the reply. Cannot fail.
StreamServerHello stream_server_hello(const StreamId& stream_id, const StreamKey& stream_key,
                                      const StreamNonce& client_nonce);
// The same with a given server nonce (tests and the test phone's oracle).
StreamServerHello stream_server_hello_with_nonce(const StreamId& stream_id, const StreamKey& stream_key,
                                                 const StreamNonce& client_nonce, const StreamNonce& server_nonce);

// Compares the phone's proof in constant time. On a match takes the keys out of
// the hello (once: a second call fails). On a mismatch wipes both keys in the
// hello and gives 200 "stream: client proof".
std::expected<StreamKeys, wire::ProtocolError> check_stream_client_proof(StreamServerHello& hello,
                                                                         ByteView client_proof);

// The phone's side, for tests, tools and benchmarks.
std::array<std::uint8_t, kStreamHelloSize> stream_client_hello(const StreamId& stream_id,
                                                               const StreamNonce& client_nonce);
struct StreamClientFinish {
  std::array<std::uint8_t, kStreamProofSize> client_proof{};
  StreamKeys keys;
};
// Checks the PC's 72-byte reply (preamble and server proof, 200 "stream:
// server proof" otherwise) and gives the proof to send and the keys.
std::expected<StreamClientFinish, wire::ProtocolError> stream_client_finish(const StreamId& stream_id,
                                                                            const StreamKey& stream_key,
                                                                            const StreamNonce& client_nonce,
                                                                            ByteView reply);

// The 8-byte refusal: "VKX", 0x00, 0x01, 0xFF and the code big-endian
// (100 for a bad preamble, 201 for an unknown or expired stream id).
std::array<std::uint8_t, kStreamRefusalSize> stream_refusal(wire::ErrorCode code);

}  // namespace velkrin::stream
