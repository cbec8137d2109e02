#pragma once
// Pseudo-localisation for checking the user interface: every ASCII letter of an
// English text is swapped for an accented look-alike, the text is bracketed and
// padded with filler words by about 40 %, so that untranslated, cut or
// concatenated texts stand out. Placeholders survive for the formatter.
#include <string>
#include <string_view>

namespace velkrin::companion {

// The two pseudo-locale codes; both use the same transform.
inline constexpr std::string_view kPseudoLocale = "qps-ploc";
inline constexpr std::string_view kPseudoLocaleMirrored = "qps-plocm";

// "Quit" -> "[Ǫûîţ îþšûɱ]"; "{n, plural, other {# files}}" keeps its
// structure and transforms each branch. Never fails.
std::string pseudo_localize(std::string_view message);

}  // namespace velkrin::companion
