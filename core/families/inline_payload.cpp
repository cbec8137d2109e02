/*
 * Filters an optional byte payload by the peer's capability bits and two size limits, and hands
 * back a copy only when every check passes.
 */
#include "core/families/inline_payload.h"

#include "core/families/family.h"
#include "core/families/keep_inline.h"

namespace velkrin::families {

std::optional<Bytes> inline_payload_if_supported(std::uint32_t peer_caps, const std::optional<Bytes>& bytes,
                                                 std::size_t rest_len) {
  if ((peer_caps & CAP_INLINE) == 0 || !bytes) return std::nullopt;
  const std::size_t n = bytes->size();
  if (n == 0 || n > kInlineHtmlMax) return std::nullopt;
  // n is at most kInlineHtmlMax here, so the subtraction cannot wrap.
  if (rest_len > kInlineTotalMax - n) return std::nullopt;  // rest_len + n > max, without overflow
  return *bytes;
}

}  // namespace velkrin::families
