// stream-settings.json over arbitrary bytes: reading never crashes, and what
// it accepts is written out and read back as the same preferences.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/state/stream_prefs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkrin;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto prefs = app::load_stream_prefs(input);
  if (!prefs) return 0;
  const auto again = app::load_stream_prefs(app::stream_prefs_text(*prefs));
  if (!again || *again != *prefs) __builtin_trap();
  return 0;
}
