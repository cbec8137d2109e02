#include "core/families/keep_inline.h"

namespace velkrin::families {

std::optional<std::string> keep_inline_bytes(std::optional<std::string> html, std::size_t content_len) {
  if (!html) return std::nullopt;
  const std::size_t n = html->size();
  // n <= kInlineHtmlMax, so the sum overflows only if content_len is near the top.
  const bool fits = n >= 1 && n <= kInlineHtmlMax && content_len <= kInlineTotalMax - n;
  if (!fits) return std::nullopt;
  return html;
}

}  // namespace velkrin::families
