// Arbitrary bytes from a phone against accept_session, over an in-memory
// connection. With the low bit of the first byte set, the input follows a
// valid Noise_IK first flight of a trusted phone, so the rest reaches the
// running session's record and frame reader.
#include <cstddef>
#include <cstdint>

#include "core/encoding/encoding.h"
#include "core/identity/device_id.h"
#include "core/noise/handshake.h"
#include "core/session/memory_connection.h"
#include "core/session/responder.h"
#include "core/session/send_path.h"

using namespace velkrin;
using namespace velkrin::session;

namespace {

crypto::X25519Private fixed_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k{};
  k.fill(fill);
  return crypto::X25519Private(k);
}

struct Fixture {
  ResponderConfig config;
  Bytes trusted_flight;

  Fixture() {
    config.name = "fuzz PC";
    config.role = 2;
    config.static_private = fixed_key(0x11);
    config.static_public = crypto::x25519_public_from_private(config.static_private);
    config.trust_store = std::make_shared<SharedTrustStore>();  // no path: never written
    config.pairing_slot = std::make_shared<pairing::PairingSlot>();
    *config.pairing_slot->lock() = pairing::new_pairing_window();

    const crypto::X25519Private phone = fixed_key(0x22);
    const crypto::X25519Public phone_pk = crypto::x25519_public_from_private(phone);
    identity::TrustedDevice d;
    d.device_id = identity::device_id_text_for_key(phone_pk);
    d.static_pk = encoding::hex_encode(ByteView(phone_pk));
    d.role = 1;
    config.trust_store->store.devices.push_back(d);

    const PreambleBytes pre{'V', 'K', 'X', 0, 1, 3, 0, 0};
    const Prologue prologue = noise_prologue(pre);
    noise::HandshakeOptions o;
    o.pattern = noise::Pattern::IK;
    o.role = noise::Role::initiator;
    o.prologue.assign(prologue.begin(), prologue.end());
    o.local_static = &phone;
    o.remote_static = config.static_public;
    o.fixed_ephemeral = fixed_key(0x33);
    auto state = noise::HandshakeState::create(o);
    auto m1 = state->write_message(encode_hello(Hello{"fuzz phone", 1, 1, 0}));
    trusted_flight.assign(pre.begin(), pre.end());
    trusted_flight.push_back(static_cast<std::uint8_t>(m1->size() >> 8));
    trusted_flight.push_back(static_cast<std::uint8_t>(m1->size()));
    append(trusted_flight, *m1);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture fixture;
  if (size == 0) return 0;
  Bytes input;
  if ((data[0] & 1) != 0) input = fixture.trusted_flight;
  input.insert(input.end(), data + 1, data + size);
  SessionHooks hooks;
  auto accepted = accept_session(std::make_unique<MemoryConnection>(std::move(input)), fixture.config, hooks);
  if (accepted) {
    // The session reads the rest and ends at the end of the input.
    while (accepted->events.recv()) {
    }
  }
  return 0;
}
