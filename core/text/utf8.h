#pragma once
// The one UTF-8 decoder: the validity check, the lossy readings of outside
// text and every character-by-character walk build on decode_utf8_at.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace velkrin::text {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// A well-formed character and the bytes it takes.
struct Utf8Decoded {
  char32_t code_point;
  std::size_t length;
};

// An ill-formed start: length is the maximal ill-formed subpart (1 to 3
// bytes), the part Unicode's recommended practice replaces by one U+FFFD.
struct Utf8Fault {
  std::size_t length;
};

// The character at text[pos] (pos < text.size()). Well-formed means no
// overlong form, surrogate, value beyond U+10FFFF or cut-short sequence.
std::expected<Utf8Decoded, Utf8Fault> decode_utf8_at(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);

// Valid text unchanged; otherwise each maximal ill-formed subpart becomes U+FFFD.
std::string utf8_lossy(std::string_view text);

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// At most max bytes of text, cut on a character boundary.
std::string cut_utf8(std::string_view text, std::size_t max);

}  // namespace velkrin::text
