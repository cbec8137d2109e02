// Hostile first and third handshake messages against the responder.
#include <cstddef>
#include <cstdint>

#include "core/noise/handshake.h"

using namespace velkrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const crypto::X25519KeyPair responder = crypto::x25519_generate();
  static const crypto::X25519KeyPair initiator = crypto::x25519_generate();
  if (size == 0) return 0;
  const bool ik = (data[0] & 1) != 0;
  ByteView input(data + 1, size - 1);
  auto resp = noise::HandshakeState::create({ik ? noise::Pattern::IK : noise::Pattern::XX, noise::Role::responder,
                                             {}, &responder.private_key, std::nullopt, std::nullopt});
  if (!resp) return 0;
  if (ik) {
    (void)resp->read_message(input);
    return 0;
  }
  // XX: a real message 1, then the fuzz input as message 3.
  auto init = noise::HandshakeState::create(
      {noise::Pattern::XX, noise::Role::initiator, {}, &initiator.private_key, std::nullopt, std::nullopt});
  auto m1 = init->write_message({});
  if (!m1 || !resp->read_message(*m1)) return 0;
  if (!resp->write_message({})) return 0;
  (void)resp->read_message(input);
  return 0;
}
