/*
 * Walks UTF-8 text one step at a time and upper-cases single characters from generated tables. The
 * counting, cutting and converting functions all advance by the length that utf8_next() reports,
 * so they agree on where a character ends, in ill-formed text too. The upper-case lookup is
 * separate and relies on the order of its tables.
 */
#include "companion/texts/utf8.h"

#include <algorithm>
#include <cstdint>

namespace velkrin::companion {

namespace {

struct UpperRun {
  char32_t first;
  char32_t last;
  int stride;
  int delta;
};
struct UpperMulti {
  char32_t cp;
  char32_t up[3];
};
#include "companion/texts/upper_case_table.inc"

}  // namespace

// The callers here keep pos below s.size().
Utf8Step utf8_next(std::string_view s, std::size_t pos) {
  const auto ch = text::decode_utf8_at(s, pos);
  if (ch) return {ch->code_point, ch->length};
  return {kReplacementChar, ch.error().length};
}

std::string first_chars(std::string_view s, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < s.size(); ++n) pos += utf8_next(s, pos).len;
  return std::string(s.substr(0, pos));
}

std::u32string utf8_to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto st = utf8_next(s, i);
    out.push_back(st.cp);
    i += st.len;
  }
  return out;
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  // The loop header counts characters while the body moves i by bytes.
  for (std::size_t i = 0; i < s.size(); ++n) i += utf8_next(s, i).len;
  return n;
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (ascii_lower(s[i]) != ascii_lower(prefix[i])) return false;
  return true;
}

std::u32string unicode_upper(char32_t cp) {
  // Multi-character forms are looked up first; the binary search needs kUpperMultis sorted by cp.
  const auto m = std::lower_bound(std::begin(kUpperMultis), std::end(kUpperMultis), cp,
                                  [](const UpperMulti& e, char32_t c) { return e.cp < c; });
  if (m != std::end(kUpperMultis) && m->cp == cp) {
    std::u32string out;
    for (char32_t u : m->up)
      if (u != 0) out.push_back(u);
    return out;
  }
  const auto r = std::upper_bound(std::begin(kUpperRuns), std::end(kUpperRuns), cp,
                                  [](char32_t c, const UpperRun& e) { return c < e.first; });
  if (r != std::begin(kUpperRuns)) {
    const auto& run = *(r - 1);
    // The candidate is the last run starting at or before cp. In a run from 0x100 with stride 2,
    // 0x102 is shifted by delta and 0x101 is returned unchanged.
    if (cp <= run.last && (cp - run.first) % static_cast<char32_t>(run.stride) == 0)
      return std::u32string(1, static_cast<char32_t>(static_cast<std::int64_t>(cp) + run.delta));
  }
  return std::u32string(1, cp);
}

}  // namespace velkrin::companion
