#pragma once
// UTF-8 helpers for texts that come from outside (clipboard, phone, files):
// lenient decoding with replacement, Unicode white space and trimming.
#include <cstddef>
#include <string>
#include <string_view>

#include "companion/catalog/unicode_text.h"  // append_utf8
#include "core/text/utf8.h"

namespace velkrin::companion {

inline constexpr char32_t kReplacementChar = text::kReplacementCharacter;

// One decoded code point and the number of bytes it took. Invalid input yields
// U+FFFD for each maximal invalid subpart (the usual lossy rule), so decoding
// always makes progress. The catalog's decode_utf8 gives one U+FFFD a byte instead.
struct Utf8Step {
  char32_t cp;
  std::size_t len;
};
Utf8Step utf8_next(std::string_view s, std::size_t pos);

using text::is_valid_utf8;
// The text with every invalid sequence replaced by U+FFFD; valid input is copied unchanged.
using text::utf8_lossy;

std::u32string utf8_to_u32(std::string_view s);
inline std::string u32_to_utf8(std::u32string_view s) { return encode_utf8(s); }

// Number of code points (invalid subparts count one each).
std::size_t utf8_length(std::string_view s);

// The first count code points of s, as bytes of s (an invalid subpart counts
// as one and is kept as it is).
std::string first_chars(std::string_view s, std::size_t count);

// The Unicode White_Space property.
constexpr bool is_unicode_space(char32_t cp) { return text::is_white_space(cp); }
// Tab, line feed, form feed, carriage return, space.
constexpr bool is_ascii_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}
constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lowercase(std::string_view s);
bool starts_with_ascii_ci(std::string_view s, std::string_view prefix);

// Trims Unicode white space from both ends. An ill-formed sequence is never
// white space, so how it is read does not move the ends.
inline std::string_view trim_unicode(std::string_view s) { return trim_white_space(s); }

// The upper-case form of one character; may be several characters (U+00DF gives "SS").
std::u32string unicode_upper(char32_t cp);

}  // namespace velkrin::companion
