#pragma once
// The one test of a link that a phone asks the PC to open.
#include <optional>
#include <string_view>

namespace velkrin::blob {

enum class OpenUrlRefusal { scheme, invalid };

// "scheme" or "invalid".
std::string_view open_url_refusal_word(OpenUrlRefusal r);

// families::check_open_url in the route's terms. nullopt when the link may be opened: 1 to 8192 bytes of printable ASCII
// without space, '"', '<', '>', '\', '^', '`', '{', '|', '}'; a well-formed
// scheme that is http or https in any case (another well-formed scheme is
// "scheme"); then "//" and a non-empty host (bracketed or up to a ':').
// The host is not resolved or parsed further.
std::optional<OpenUrlRefusal> check_open_url(std::string_view url);

}  // namespace velkrin::blob
