#pragma once
// Semantic versions: three dot-separated decimal numbers, then an optional
// pre-release part after "-" and an optional build part after "+".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkrin::app {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // empty: none
  std::string build;  // empty: none
  bool operator==(const SemVer&) const = default;
};

// nullopt for anything that is not such a version (a missing number, a
// leading zero, an empty part, a character outside [0-9A-Za-z-.]).
std::optional<SemVer> parse_semver(std::string_view text);

}  // namespace velkrin::app
