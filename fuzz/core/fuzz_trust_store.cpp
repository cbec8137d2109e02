// trusted.json comes from disk and may be damaged or edited by hand: reading
// must never crash, and whatever reads must write back to the same records.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/identity/trust_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkrin::identity;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto store = parse_trust_store(text);
  if (!store) return 0;
  const auto written = trust_store_json(store->devices);
  auto again = parse_trust_store(written);
  if (!again) std::abort();
  // Names that are not UTF-8 are replaced when written, so compare the text.
  if (trust_store_json(again->devices) != written) std::abort();
  return 0;
}
