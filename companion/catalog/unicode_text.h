#pragma once
// Messages are worked on as Unicode scalar values, not bytes: positions,
// trimming and the pseudo-locale's letter count all count characters.
#include <string>
#include <string_view>

#include "core/text/utf8.h"

namespace velkrin::companion {

// Decodes UTF-8. A byte that does not start a well-formed sequence (stray
// continuation, overlong form, surrogate, beyond U+10FFFF, cut short) becomes
// U+FFFD, so any input gives some text and never throws.
std::u32string decode_utf8(std::string_view text);

// Appends the UTF-8 form of chars to out. Values that are not scalar values
// (surrogates, beyond U+10FFFF) are written as U+FFFD.
void append_utf8(std::string& out, std::u32string_view chars);
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(std::u32string_view chars);

// The Unicode White_Space property.
using text::is_white_space;

std::u32string_view trim_white_space(std::u32string_view s);
std::string_view trim_white_space(std::string_view s);

}  // namespace velkrin::companion
