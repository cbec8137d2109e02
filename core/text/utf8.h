#pragma once
// The one check of well-formed UTF-8 that every reader of outside text uses.
#include <cstddef>
#include <string>
#include <string_view>

namespace velkrin::text {

// Well-formed UTF-8: no overlong forms, surrogates, values beyond U+10FFFF or
// cut-short sequences.
bool is_valid_utf8(std::string_view text);

// At most max bytes of text, cut on a character boundary.
std::string cut_utf8(std::string_view text, std::size_t max);

}  // namespace velkrin::text
