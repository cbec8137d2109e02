// Prints what the PC derives for given inputs, so that the test phone can
// check its own, independent derivations against ours. Test use only.
//
//   pairing_probe device-id <static key hex>          -> <id hex> <id text>
//   pairing_probe words <key hex> <key hex>           -> four words
//   pairing_probe qr <secret hex> <sid hex> <proof>   -> ok <PC proof hex> | bad
//   pairing_probe cpace <pin> <sid hex>               -> interactive PC side:
//       reads the phone's share (hex line), writes "share <hex>" or
//       "error <code> <message>"; then reads the phone's tag (hex line) and
//       writes "ok <PC tag hex>" or "error 203 wrong PIN".
#include <array>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "core/encoding/encoding.h"
#include "core/identity/device_id.h"
#include "core/pairing/cpace.h"
#include "core/pairing/qr_proof.h"
#include "core/pairing/security_words.h"

namespace {

using namespace velkrin;

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixed(const std::string& text) {
  auto b = encoding::hex_decode(text);
  if (!b || b->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

int usage() {
  std::fprintf(stderr, "usage: pairing_probe device-id|words|qr|cpace ...\n");
  return 2;
}

int cpace(const std::string& pin, const Bytes& sid) {
  std::string line;
  if (!std::getline(std::cin, line)) return 1;
  const auto yi = encoding::hex_decode(line);
  if (!yi) return 1;
  auto state = pairing::cpace_start(pin, sid);
  const auto yr = state.share;
  auto isk = pairing::cpace_finish(std::move(state), *yi, yr, *yi);
  if (!isk) {
    std::cout << "error " << isk.error().numeric_code() << ' ' << isk.error().message() << std::endl;
    return 0;
  }
  const auto keys = pairing::cpace_confirm_keys(*isk);
  std::cout << "share " << encoding::hex_encode(yr) << std::endl;
  if (!std::getline(std::cin, line)) return 1;
  const auto tag = encoding::hex_decode(line).value_or(Bytes{});
  if (!pairing::cpace_verify_confirm(keys.key_a, sid, *yi, yr, tag)) {
    std::cout << "error 203 wrong PIN" << std::endl;
    return 0;
  }
  std::cout << "ok " << encoding::hex_encode(pairing::cpace_confirm_tag(keys.key_b, sid, *yi, yr)) << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  if (cmd == "device-id" && argc == 3) {
    const auto key = fixed<32>(argv[2]);
    if (!key) return usage();
    const auto id = identity::device_id_from_key(*key);
    std::cout << encoding::hex_encode(id) << ' ' << identity::device_id_text(id) << std::endl;
    return 0;
  }
  if (cmd == "words" && argc == 4) {
    const auto a = fixed<32>(argv[2]);
    const auto b = fixed<32>(argv[3]);
    if (!a || !b) return usage();
    std::cout << pairing::security_words_text(pairing::security_words(*a, *b)) << std::endl;
    return 0;
  }
  if (cmd == "qr" && argc == 5) {
    const auto secret = fixed<16>(argv[2]);
    const auto sid = encoding::hex_decode(argv[3]);
    const auto proof = encoding::hex_decode(argv[4]);
    if (!secret || !sid || !proof) return usage();
    const pairing::QrSecret s(*secret);
    if (!pairing::verify_qr_proof(s, *sid, *proof)) {
      std::cout << "bad" << std::endl;
      return 0;
    }
    std::cout << "ok " << encoding::hex_encode(pairing::responder_qr_proof(s, *sid)) << std::endl;
    return 0;
  }
  if (cmd == "cpace" && argc == 4) {
    const auto sid = encoding::hex_decode(argv[3]);
    if (!sid) return usage();
    return cpace(argv[2], *sid);
  }
  return usage();
}
