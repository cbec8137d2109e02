#pragma once
// The one UTF-8 module: the decoder (decode_utf8_at), the validity check, the
// lossy readings of outside text and every character-by-character walk built
// on it, the encoder, and white-space trimming.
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

// How a lossy reading replaces ill-formed input. Both leave well-formed text
// as it is; they differ in how many U+FFFD a broken sequence gives.
enum class Utf8Replacement {
  per_subpart,  // one for each maximal ill-formed subpart (Unicode's recommended practice)
  per_byte,     // one for each byte that starts no well-formed character (the message catalog)
};

// One step of a lossy walk: the character at text[pos] (pos < text.size()),
// or U+FFFD for the ill-formed bytes there, and the bytes taken (at least
// one, so a walk always moves on).
struct Utf8Step {
  char32_t code_point;
  std::size_t length;
};
Utf8Step utf8_next(std::string_view text, std::size_t pos, Utf8Replacement rule = Utf8Replacement::per_subpart);

// Valid text unchanged; otherwise the ill-formed parts become U+FFFD by rule.
std::string utf8_lossy(std::string_view text, Utf8Replacement rule = Utf8Replacement::per_subpart);
// The characters of text, ill-formed parts read as U+FFFD by rule.
std::u32string utf8_to_u32(std::string_view text, Utf8Replacement rule = Utf8Replacement::per_subpart);

// Number of characters, each maximal ill-formed subpart counting one.
std::size_t utf8_length(std::string_view text);

// The first count characters of text, as its own bytes (an ill-formed subpart
// counts one and is kept as it is).
std::string first_chars(std::string_view text, std::size_t count);

// At most max bytes of text, cut on a character boundary.
std::string cut_utf8(std::string_view text, std::size_t max);

// Appends the UTF-8 form of characters to out. Values that are not scalar
// values (surrogates, beyond U+10FFFF) are written as U+FFFD.
void append_utf8(std::string& out, char32_t c);
void append_utf8(std::string& out, std::u32string_view chars);
std::string encode_utf8(std::u32string_view chars);

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Without Unicode white space at either end. An ill-formed sequence is never
// white space, so how it would be read does not move the ends.
std::u32string_view trim_white_space(std::u32string_view s);
std::string_view trim_white_space(std::string_view s);

}  // namespace velkrin::text
