// Arbitrary bytes as CBOR: the generic skipper, the Hello decoder, every core
// message body and the map reader with a table of fields.
#include <cstddef>
#include <cstdint>

#include "core/cbor/cbor.h"
#include "core/session/hello.h"
#include "core/wire/core_message.h"

using namespace velkrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  (void)cbor::check_well_formed(in);

  (void)session::decode_hello(in);
  for (std::uint8_t type = 0; type < 0x40; ++type) {
    const wire::Frame f{Bytes(in.begin(), in.end()), type, wire::kFlagCbor};
    (void)wire::decode_core_message(f);
  }

  std::uint64_t a = 0;
  std::int64_t b = 0;
  std::optional<std::string> c;
  Bytes d;
  std::array<std::uint8_t, 16> e{};
  std::uint32_t g = 0;
  auto read_e = [&](cbor::Decoder& x) { return x.read_fixed(e); };
  cbor::Decoder dec(in);
  (void)cbor::read_map(dec, {cbor::required("a", a), cbor::optional("c", c), cbor::defaulted("b", b),
                             cbor::required("d", d), cbor::optional_with("e", read_e), cbor::defaulted("g", g)});
  return 0;
}
