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

Utf8Step utf8_next(std::string_view s, std::size_t pos) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[pos + i]); };
  const std::size_t avail = s.size() - pos;
  const std::uint8_t b0 = b(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacementChar, 1};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= avail) return {kReplacementChar, i};
    const std::uint8_t c = b(i);
    const std::uint8_t l = i == 1 ? lo : 0x80;
    const std::uint8_t h = i == 1 ? hi : 0xBF;
    if (c < l || c > h) return {kReplacementChar, i};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, need + 1};
}

std::string utf8_lossy(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (std::size_t i = 0; i < s.size();) {
    const auto st = utf8_next(s, i);
    if (st.cp == kReplacementChar)
      append_utf8(out, kReplacementChar);
    else
      out.append(s.substr(i, st.len));
    i += st.len;
  }
  return out;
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

std::string u32_to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += utf8_next(s, i).len;
  return n;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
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

std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto st = utf8_next(s, begin);
    if (!is_unicode_space(st.cp)) break;
    begin += st.len;
  }
  // The end is found walking forward: decoding backwards is ambiguous for invalid input.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const auto st = utf8_next(s, i);
    i += st.len;
    if (!is_unicode_space(st.cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::u32string unicode_upper(char32_t cp) {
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
    if (cp <= run.last && (cp - run.first) % static_cast<char32_t>(run.stride) == 0)
      return std::u32string(1, static_cast<char32_t>(static_cast<std::int64_t>(cp) + run.delta));
  }
  return std::u32string(1, cp);
}

}  // namespace velkrin::companion
