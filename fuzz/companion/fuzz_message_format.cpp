// Feeds arbitrary messages, arguments and catalog data to the formatter, the
// pseudo-locale transform and the catalog lookups. None of them may crash,
// hang or read out of bounds, whatever the input.
//
// Input: one control byte, then segments separated by NUL bytes. The low bits
// of the control byte pick the locale. Without its high bit the first segment
// is a message and the rest are argument name/value pairs; with it the first
// two segments are an English source and a translation text, the third a key.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "companion/catalog/catalog.h"
#include "companion/catalog/message_format.h"
#include "companion/catalog/pseudo_locale.h"
#include "core/text/utf8.h"

namespace {

using namespace velkrin::companion;
namespace text = velkrin::text;

constexpr std::array<std::string_view, 16> kLocales = {"en", "ru", "ar", "pl", "cs", "ro", "fr", "pt-BR",
                                                       "pt-PT", "he", "ja", "fa", "qps-ploc", "qps-plocm",
                                                       "", "x-very-long-locale-code"};

std::vector<std::string_view> split(std::string_view data) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t nul = data.find('\0');
    parts.push_back(data.substr(0, nul));
    if (nul == std::string_view::npos) break;
    data.remove_prefix(nul + 1);
  }
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const std::string_view locale = kLocales[control % kLocales.size()];
  const std::vector<std::string_view> parts =
      split(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));

  if ((control & 0x80) == 0) {
    const std::string_view message = parts[0];
    std::vector<MessageArg> args;
    for (std::size_t i = 1; i + 1 < parts.size(); i += 2) args.push_back({parts[i], parts[i + 1]});
    const std::string out = format_message(message, args, locale);
    const std::string pseudo = pseudo_localize(message);
    const std::string pseudo_out = format_message(pseudo, args, locale, std::string_view("7"));
    const Placeholder p = parse_placeholder(text::utf8_to_u32(message, text::Utf8Replacement::per_byte));
    // Formatting never invents structure: without braces or "#" the output is
    // the message itself (after replacing ill-formed UTF-8).
    if (message.find_first_of("{#") == std::string_view::npos &&
        out != text::utf8_lossy(message, text::Utf8Replacement::per_byte)) {
      __builtin_trap();
    }
    volatile std::size_t sink = out.size() + pseudo_out.size() + p.branches.size();
    (void)sink;
    return 0;
  }

  const std::string_view english = parts[0];
  const std::string_view translation = parts.size() > 1 ? parts[1] : std::string_view();
  const std::string_view key = parts.size() > 2 ? parts[2] : std::string_view("k");
  const TranslationRow rows[] = {{locale, translation}};
  const Catalog catalog = load_catalog_from(locale, english, rows);
  const MessageArg args[] = {{"n", "3"}, {"count", "3"}, {"name", "x"}};
  const std::string out = format_catalog_message(catalog, key, args);
  volatile std::size_t sink = out.size() + catalog.english.size() + catalog.translation.size();
  (void)sink;
  return 0;
}
