#pragma once
// CPace over ristretto255 with SHA-512: the PIN exchange of PIN pairing.
// The phone is always the initiator, the PC the responder; the session id is
// the Noise handshake hash of the connection. The building blocks below are
// those of the CFRG CPace draft (and are checked against its test vectors);
// cpace_start and cpace_finish fix them to this protocol's choices.
#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string_view>

#include "core/bytes.h"
#include "core/crypto/hash.h"
#include "core/crypto/ristretto.h"
#include "core/crypto/secure.h"
#include "core/pairing/derive.h"
#include "core/wire/protocol_error.h"

namespace velkrin::pairing {

inline constexpr std::string_view kCpaceDsi = "CPaceRistretto255";
inline constexpr std::string_view kCpaceIskDsi = "CPaceRistretto255_ISK";
inline constexpr std::size_t kCpaceShareSize = 32;
inline constexpr std::size_t kIskSize = 64;

using CpaceShare = crypto::RistrettoPoint;
using Isk = crypto::Secret<kIskSize>;

// Each part prefixed with its length as unsigned LEB128.
Bytes lv_cat(std::initializer_list<ByteView> parts);

// lv_cat(DSI, PRS, zero padding, CI, sid), the padding filling SHA-512's first
// block. Holds the password: the caller wipes it.
Bytes cpace_generator_string(ByteView prs, ByteView ci, ByteView sid);

// The generator: ristretto255 one-way map of SHA-512(generator string).
crypto::RistrettoPoint cpace_generator(ByteView prs, ByteView ci, ByteView sid);

// scalar * peer, after the RFC 9496 decoding of peer. Errors, code 203:
// "invalid CPace share" when peer does not decode, "identity CPace share"
// when the product is the identity.
std::expected<crypto::RistrettoPoint, wire::ProtocolError> cpace_shared_point(const crypto::RistrettoScalar& scalar,
                                                                              ByteView peer);

// SHA-512(lv_cat(ISK DSI, sid, K) || lv_cat(Ya, ADa) || lv_cat(Yb, ADb)).
Isk cpace_isk(ByteView sid, ByteView k, ByteView ya, ByteView ada, ByteView yb, ByteView adb);

// The responder between its two steps. Move-only; the scalar wipes itself.
struct CpaceState {
  Bytes sid;
  crypto::RistrettoScalar scalar;
  CpaceShare share{};

  CpaceState() = default;
  CpaceState(CpaceState&&) = default;
  CpaceState& operator=(CpaceState&&) = default;
  CpaceState(const CpaceState&) = delete;
  CpaceState& operator=(const CpaceState&) = delete;
};

// Draws a fresh scalar from the system's random source and computes the PC's
// share for this PIN and session id, with the fixed channel identifier.
// Never fails.
CpaceState cpace_start(std::string_view pin, ByteView sid);

// Consumes the state and gives the ISK over (y_initiator, "initiator",
// y_responder, "responder"), multiplying by `peer` (the phone's share). The
// scalar is wiped on every outcome. Errors as cpace_shared_point.
std::expected<Isk, wire::ProtocolError> cpace_finish(CpaceState&& state, ByteView y_initiator, ByteView y_responder,
                                                     ByteView peer);

struct CpaceConfirmKeys {
  Key32 key_a;  // the phone's tag
  Key32 key_b;  // the PC's tag
};

// HKDF-SHA256 of the ISK (empty salt) with the two confirmation labels.
CpaceConfirmKeys cpace_confirm_keys(const Isk& isk);

// HMAC-SHA256(key, sid || Y_i || Y_r): tag_a with key_a, tag_b with key_b.
crypto::Sha256Digest cpace_confirm_tag(const Key32& key, ByteView sid, ByteView y_initiator, ByteView y_responder);

// Checks a received tag in constant time.
bool cpace_verify_confirm(const Key32& key, ByteView sid, ByteView y_initiator, ByteView y_responder, ByteView tag);

}  // namespace velkrin::pairing
