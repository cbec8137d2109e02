/*
 * Converts between UTF-8 bytes and 32-bit code points, and trims white space from both forms. The
 * decoder and the byte-string trim step through their input with the same one-character helper, so
 * they agree on where characters begin and what malformed bytes turn into. Encoding ends in the
 * single-character append_utf8, which replaces values UTF-8 cannot carry.
 */
#include "companion/catalog/unicode_text.h"

#include "core/text/utf8.h"

namespace velkrin::companion {

namespace {

constexpr char32_t kReplacement = text::kReplacementCharacter;

struct Decoded {
  char32_t c;
  std::size_t len;
};

// One character at pos (pos < text.size()); each byte that starts no
// well-formed character is one U+FFFD of its own.
Decoded decode_one(std::string_view text, std::size_t pos) {
  const auto ch = text::decode_utf8_at(text, pos);
  if (!ch) return {kReplacement, 1};
  return {ch->code_point, ch->length};
}

}  // namespace

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  // A character takes at least one byte, so the byte count is an upper bound on the result.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_one(text, i);
    out.push_back(d.c);
    i += d.len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Must come before the range tests, or a surrogate would be written as three bytes.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // For U+00E9, 0xE9 >> 6 is 3 and gives 0xC3; the low six bits, 0x29, give 0xA9.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void append_utf8(std::string& out, std::u32string_view chars) {
  for (char32_t c : chars) append_utf8(out, c);
}

std::string encode_utf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  append_utf8(out, chars);
  return out;
}

std::u32string_view trim_white_space(std::u32string_view s) {
  while (!s.empty() && is_white_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_white_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Decoded d = decode_one(s, begin);
    if (!is_white_space(d.c)) break;
    begin += d.len;
  }
  // Scan forward once more, remembering where the last non-space ends.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    const Decoded d = decode_one(s, i);
    i += d.len;
    // For "a b " end goes to 1, then 3, and stays there, so inner spaces survive.
    if (!is_white_space(d.c)) end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace velkrin::companion
