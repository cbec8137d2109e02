#pragma once
// Whether a path stays inside a trusted root, with no link on the way.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace velkrin::companion {

enum class Containment : std::uint8_t { outside = 0, link = 1, missing = 2, inside = 255 };

// Lexical check: path is root followed only by normal names (or "."). A ".."
// anywhere after the root, or a path that does not start with root's
// components, gives false. The root itself counts as inside.
bool is_path_inside(const std::filesystem::path& root, const std::filesystem::path& path);

// is_path_inside, then a walk from the root through the remaining components
// reading each without following it: a component that cannot be read gives
// missing, one that is a link gives link. The root itself is trusted and not
// checked for links. Blocking (touches the disk); any thread.
Containment resolve_inside_root(const std::filesystem::path& root, const std::filesystem::path& path);

// Message key that explains a refused reveal ("reveal.link", "reveal.outside",
// "reveal.missing"); empty for inside.
std::string_view reveal_error_key(Containment verdict);

// Appends the translated message for a refused reveal to out; translate is the
// catalog lookup (the caller passes its `t`). Nothing is appended for inside.
void reveal_error_text(Containment verdict, std::string& out,
                       const std::function<std::string(std::string_view key)>& translate);

}  // namespace velkrin::companion
