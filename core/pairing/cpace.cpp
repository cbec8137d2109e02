/*
 * Turns a PIN and a session id into a shared key (the ISK) and into tags that confirm it.
 * cpace_start hashes PIN, channel label and session id into a generator point, multiplies it by a
 * random scalar and keeps the scalar in the returned state. cpace_finish applies that scalar to
 * the peer's share, hashes the product with both shares into the ISK and leaves the state spent.
 * The confirmation functions work from the ISK alone, so they come last.
 */
#include "core/pairing/cpace.h"

#include <utility>

#include "core/crypto/random.h"
#include "core/pairing/labels.h"

namespace velkrin::pairing {

namespace {

// SHA-512 input block size.
constexpr std::size_t kHashBlockSize = 128;

// Must match the number of bytes append_leb128 writes, or the padding in cpace_generator_string
// comes out wrong: 127 takes one byte, 128 takes two.
std::size_t leb128_size(std::size_t n) {
  std::size_t len = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++len;
  }
  return len;
}

void append_leb128(Bytes& out, std::size_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<std::uint8_t>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(n));
}

// The length prefix keeps part boundaries apart: without it, "ab" + "c" and "a" + "bc" would hash
// alike.
void append_lv(Bytes& out, ByteView part) {
  append_leb128(out, part.size());
  append(out, part);
}

void wipe(Bytes& b) {
  crypto::secure_wipe(b.data(), b.size());
  b.clear();
}

}  // namespace

Bytes lv_cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) append_lv(out, p);
  return out;
}

Bytes cpace_generator_string(ByteView prs, ByteView ci, ByteView sid) {
  // The leading 1 is the padding's own length byte. A six-digit PIN gives 1 + 1 + 6 + 1 + 17 = 26,
  // so zpad is 102.
  const std::size_t used = 1 + leb128_size(prs.size()) + prs.size() + leb128_size(kCpaceDsi.size()) + kCpaceDsi.size();
  // A long password can exceed the block size, and the unsigned subtraction would then wrap.
  const std::size_t zpad = used < kHashBlockSize ? kHashBlockSize - used : 0;
  const Bytes zeros(zpad, 0);
  return lv_cat({as_bytes(kCpaceDsi), prs, zeros, ci, sid});
}

crypto::RistrettoPoint cpace_generator(ByteView prs, ByteView ci, ByteView sid) {
  Bytes gen = cpace_generator_string(prs, ci, sid);
  auto hash = crypto::sha512(gen);
  wipe(gen);
  auto g = crypto::ristretto_from_hash(hash);
  crypto::secure_wipe(hash.data(), hash.size());
  return g;
}

std::expected<crypto::RistrettoPoint, wire::ProtocolError> cpace_shared_point(const crypto::RistrettoScalar& scalar,
                                                                              ByteView peer) {
  // The all-zero encoding of the identity does decode, so it passes this check and is refused
  // after the multiplication.
  if (!crypto::ristretto_decodes(peer)) {
    return std::unexpected(wire::error_new(wire::ErrorCode::PairingFailed, "invalid CPace share"));
  }
  // ristretto_scalarmult refuses exactly an identity result here, since peer
  // is known to decode.
  auto k = crypto::ristretto_scalarmult(scalar, peer);
  if (!k) return std::unexpected(wire::error_new(wire::ErrorCode::PairingFailed, "identity CPace share"));
  return *k;
}

Isk cpace_isk(ByteView sid, ByteView k, ByteView ya, ByteView ada, ByteView yb, ByteView adb) {
  Bytes input;
  // Leaves 12 spare bytes for seven length prefixes, one byte each for parts under 128 bytes. A
  // reallocation while appending would leave a copy of k where wipe can't reach it.
  input.reserve(1 + kCpaceIskDsi.size() + 3 + sid.size() + k.size() + 2 + ya.size() + ada.size() + 2 + yb.size() +
                adb.size() + 4);
  append_lv(input, as_bytes(kCpaceIskDsi));
  append_lv(input, sid);
  append_lv(input, k);
  append_lv(input, ya);
  append_lv(input, ada);
  append_lv(input, yb);
  append_lv(input, adb);
  Isk isk(crypto::sha512(input));
  wipe(input);
  return isk;
}

CpaceState cpace_start(std::string_view pin, ByteView sid) {
  CpaceState st;
  st.sid.assign(sid.begin(), sid.end());
  // The generator is as good as the PIN to an eavesdropper's dictionary:
  // it goes as soon as the share exists.
  auto g = cpace_generator(as_bytes(pin), as_bytes(kCpaceChannelLabel), sid);
  for (;;) {
    crypto::random_bytes(st.scalar.mut());
    // Below 2^252, so already reduced modulo the group order (which is larger).
    st.scalar.data()[31] &= 0x0F;
    // Only a zero scalar (chance 2^-252) has no share; draw again then.
    if (auto share = crypto::ristretto_scalarmult(st.scalar, g)) {
      st.share = *share;
      break;
    }
  }
  crypto::secure_wipe(g.data(), g.size());
  return st;
}

std::expected<Isk, wire::ProtocolError> cpace_finish(CpaceState&& state, ByteView y_initiator, ByteView y_responder,
                                                     ByteView peer) {
  CpaceState st = std::move(state);
  crypto::secure_wipe(state.scalar.mut());  // the move copied it
  auto k = cpace_shared_point(st.scalar, peer);
  // Wiped before k is checked, so that the error return is covered too.
  crypto::secure_wipe(st.scalar.mut());
  if (!k) {
    wipe(st.sid);
    return std::unexpected(k.error());
  }
  // st.share is not consulted here: the caller must pass it as y_responder, or the two sides hash
  // different transcripts.
  Isk isk = cpace_isk(st.sid, *k, y_initiator, as_bytes("initiator"), y_responder, as_bytes("responder"));
  crypto::secure_wipe(k->data(), k->size());
  wipe(st.sid);
  return isk;
}

CpaceConfirmKeys cpace_confirm_keys(const Isk& isk) {
  // Separate labels give each side its own key, so a tag sent back to its sender doesn't verify as
  // the peer's.
  return {hkdf_sha256_32({}, isk.view(), as_bytes(kCpaceConfirmInitiatorLabel)),
          hkdf_sha256_32({}, isk.view(), as_bytes(kCpaceConfirmResponderLabel))};
}

crypto::Sha256Digest cpace_confirm_tag(const Key32& key, ByteView sid, ByteView y_initiator, ByteView y_responder) {
  return hmac_sha256_parts(key.view(), {sid, y_initiator, y_responder});
}

bool cpace_verify_confirm(const Key32& key, ByteView sid, ByteView y_initiator, ByteView y_responder, ByteView tag) {
  return hmac_sha256_verify_parts(key.view(), {sid, y_initiator, y_responder}, tag);
}

}  // namespace velkrin::pairing
