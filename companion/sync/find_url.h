#pragma once
// Deciding whether a captured text is a link: one http or https address with
// a host and nothing else around it but white space.
#include <optional>
#include <string>
#include <string_view>

#include "companion/sync/clip_history.h"

namespace velkrin::companion::sync {

// A link gives {kind "link", the trimmed text, no HTML}; anything else
// {kind "text", the untrimmed text, the given HTML}.
ClipCapture find_url(std::string_view text, std::optional<std::string> html);

}  // namespace velkrin::companion::sync
