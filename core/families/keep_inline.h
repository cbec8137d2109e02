#pragma once
// Whether the HTML rendering that travels with a clipboard item or a text is
// kept inline: it must not be empty, not above 384 KiB, and together with the
// content not above 1,044,480 bytes (so the whole item still fits one frame).
#include <cstddef>
#include <optional>
#include <string>

namespace velkrin::families {

inline constexpr std::size_t kInlineHtmlMax = 393216;
inline constexpr std::size_t kInlineTotalMax = 1044480;

// Gives html unchanged when it passes, otherwise releases it and gives none;
// none stays none. A sum that overflows counts as too large.
std::optional<std::string> keep_inline_bytes(std::optional<std::string> html, std::size_t content_len);

}  // namespace velkrin::families
