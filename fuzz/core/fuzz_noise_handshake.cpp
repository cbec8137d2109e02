// A whole handshake between a well-formed initiator and the responder, both
// of ours, with the fuzz input choosing the pattern, every payload, and what
// happens to each message on its way: a flipped bit, a cut, bytes added, the
// ephemeral key swapped for a chosen point, the whole message replaced, or a
// wrong responder key in the initiator's hands (IK).
//
// Untouched, every step must succeed, each side must read exactly the payload
// the other wrote, and both must end with the same handshake hash and keys
// and know each other's static key. Touched anywhere, the handshake must not
// complete on both sides. Payloads and tampered messages reach past the
// largest message, which the writer refuses to make and the reader to read.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "core/noise/handshake.h"
#include "fuzz/fuzz_input.h"

using namespace velkrin;

namespace {

using Input = velkrin::fuzzing::FuzzInput;

crypto::X25519Private fixed_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k{};
  k.fill(fill);
  return crypto::X25519Private(k);
}

// Points a hostile peer likes to send: zero, one, small-order points, the
// field prime and its neighbours, and a key with the unused top bit set.
Bytes special_point(std::uint8_t which, const Bytes& original) {
  Bytes b(32, 0);
  switch (which % 8) {
    case 0: break;
    case 1: b[0] = 1; break;
    case 2: {  // order 8
      static const std::uint8_t k[32] = {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3,
                                         0xfa, 0xf1, 0x9f, 0xc4, 0x6a, 0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32,
                                         0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00};
      b.assign(k, k + 32);
      break;
    }
    case 3: {  // p - 1
      b.assign(32, 0xff);
      b[0] = 0xec;
      b[31] = 0x7f;
      break;
    }
    case 4: {  // p
      b.assign(32, 0xff);
      b[0] = 0xed;
      b[31] = 0x7f;
      break;
    }
    case 5: b.assign(32, 0xff); break;
    case 6:
      b = original;
      b.resize(32);
      b[31] ^= 0x80;  // the bit X25519 ignores
      break;
    default: {  // a sound key of nobody in this handshake
      static const auto k = crypto::x25519_public_from_private(fixed_key(0x77));
      b.assign(k.begin(), k.end());
      break;
    }
  }
  return b;
}

// What happens to one message on the way; true when it was changed.
bool tamper(Input& in, Bytes& m) {
  const Bytes before = m;
  const std::uint8_t how = in.byte();
  switch (how % 8) {
    case 0:
    case 1: break;  // delivered as written, most of the time
    case 2:
      if (!m.empty()) {
        const std::size_t at = in.u16() % m.size();
        m[at] ^= static_cast<std::uint8_t>(1u << (in.byte() % 8));
      }
      break;
    case 3: m.resize(in.u16() % (m.size() + 1)); break;
    case 4:
      if (how & 0x80) {
        // Grown to around the largest message either side takes.
        m.resize(noise::kMaxMessage - 4 + in.byte() % 9, 0xA5);
      } else {
        append(m, in.take(1 + in.byte() % 32));
      }
      break;
    case 5: {
      const Bytes e = special_point(in.byte(), m);
      if (m.size() >= e.size()) std::copy(e.begin(), e.end(), m.begin());
      break;
    }
    case 6: m = in.take(in.u16() % 512); break;
    default: {
      // A byte changed at a chosen place near the end, where tags lie.
      if (!m.empty()) m[m.size() - 1 - in.byte() % m.size()] ^= static_cast<std::uint8_t>(in.byte() | 1);
      break;
    }
  }
  return m != before;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const crypto::X25519Private responder_key = fixed_key(0x11);
  static const crypto::X25519Private initiator_key = fixed_key(0x22);
  static const crypto::X25519Private stranger_key = fixed_key(0x44);
  static const crypto::X25519Public responder_pub = crypto::x25519_public_from_private(responder_key);
  static const crypto::X25519Public stranger_pub = crypto::x25519_public_from_private(stranger_key);
  static const crypto::X25519Public initiator_pub = crypto::x25519_public_from_private(initiator_key);

  Input in{data, size};
  const std::uint8_t head = in.byte();
  const bool ik = (head & 1) != 0;
  bool altered = ik && (head & 0x0e) == 0x0e;  // the initiator holds a wrong key for the responder
  const Bytes prologue = in.take(in.byte() % 40);

  noise::HandshakeOptions io;
  io.pattern = ik ? noise::Pattern::IK : noise::Pattern::XX;
  io.role = noise::Role::initiator;
  io.prologue = prologue;
  io.local_static = &initiator_key;
  if (ik) io.remote_static = altered ? stranger_pub : responder_pub;
  io.fixed_ephemeral = fixed_key(0x33);
  noise::HandshakeOptions ro;
  ro.pattern = io.pattern;
  ro.role = noise::Role::responder;
  ro.prologue = prologue;
  ro.local_static = &responder_key;
  ro.fixed_ephemeral = fixed_key(0x55);
  auto init = noise::HandshakeState::create(io);
  auto resp = noise::HandshakeState::create(ro);
  if (!init || !resp) std::abort();

  const std::size_t count = ik ? 2 : 3;
  for (std::size_t i = 0; i < count; ++i) {
    noise::HandshakeState& writer = i % 2 == 0 ? *init : *resp;
    noise::HandshakeState& reader = i % 2 == 0 ? *resp : *init;
    // Mostly a small payload; sometimes one near or past what a message
    // may carry.
    const std::size_t want = in.u16();
    const bool long_payload = want >= 0xFF00;
    const Bytes payload = long_payload ? Bytes(noise::kMaxMessage - 200 + (want & 0xFF) * 2, 0x5A) : in.take(want % 1200);
    auto message = writer.write_message(payload);
    if (!message) {
      // Small payloads always fit: only a key swapped in earlier (a point
      // whose shared secret is zero) may stop the next writer. A long one
      // is refused when its message would pass the limit.
      if (!altered && !long_payload) std::abort();
      return 0;
    }
    if (message->size() > noise::kMaxMessage) std::abort();
    Bytes wire_bytes = *message;
    altered = tamper(in, wire_bytes) || altered;
    auto got = reader.read_message(wire_bytes);
    if (!got) {
      if (!altered) std::abort();  // a good message refused
      return 0;
    }
    if (!altered && *got != payload) std::abort();
  }
  if (!init->is_complete() || !resp->is_complete()) std::abort();
  // Both sides finished although something was changed in transit: a forgery.
  if (altered) std::abort();
  if (init->handshake_hash() != resp->handshake_hash()) std::abort();
  if (resp->remote_static() != initiator_pub || init->remote_static() != responder_pub) std::abort();
  const auto a = init->split();
  const auto b = resp->split();
  if (!std::ranges::equal(a.initiator_to_responder.view(), b.initiator_to_responder.view()) ||
      !std::ranges::equal(a.responder_to_initiator.view(), b.responder_to_initiator.view())) {
    std::abort();
  }
  return 0;
}
