#pragma once
// Whether bytes that may travel inline with a clipboard push do so: only to a
// phone that takes inline payloads, and only within the inline limits.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/bytes.h"

namespace velkrin::families {

// A copy of bytes when peer_caps has CAP_INLINE, bytes holds 1 to 393,216
// bytes, and rest_len plus their length stays at or below 1,044,480; none
// otherwise (none stays none). A sum that overflows counts as too large.
std::optional<Bytes> inline_payload_if_supported(std::uint32_t peer_caps, const std::optional<Bytes>& bytes,
                                                 std::size_t rest_len);

}  // namespace velkrin::families
