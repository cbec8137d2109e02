/*
 * Checks and compares dotted version texts by parsing them into four numbers, where missing parts
 * count as 0. So "1.2" equals "1.2.0", and "1.10" is newer than "1.9" because parts compare as
 * numbers.
 */
#include "core/families/version_text.h"

#include <array>
#include <optional>

namespace velkrin::families {
namespace {

using Parts = std::array<std::uint32_t, kVersionPartsMax>;

// The parts of a version text, zero-filled to four; none when it is not one.
std::optional<Parts> parse_version(std::string_view text) {
  Parts parts{};
  std::size_t count = 0;
  std::size_t digits = 0;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c == '.') {
      // Refuses an empty part, as in "1..2", and a fourth dot, which keeps count at 3 or less and
      // the writes inside the array.
      if (digits == 0 || count + 1 >= kVersionPartsMax) return std::nullopt;
      parts[count++] = value;
      digits = 0;
      value = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > kVersionDigitsMax) return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');  // nine digits fit 32 bits
    } else {
      return std::nullopt;
    }
  }
  // Catches the empty text and a trailing dot, as in "1.".
  if (digits == 0) return std::nullopt;
  parts[count] = value;
  return parts;
}

}  // namespace

bool is_version_text(std::string_view text) { return parse_version(text).has_value(); }

std::uint8_t compare_versions(std::string_view a, std::string_view b) {
  const auto pa = parse_version(a);
  const auto pb = parse_version(b);
  if (!pa || !pb) return kVersionInvalid;
  for (std::size_t i = 0; i < kVersionPartsMax; ++i) {
    if ((*pa)[i] != (*pb)[i]) return (*pa)[i] > (*pb)[i] ? kVersionNewer : kVersionOlder;
  }
  return kVersionEqual;
}

}  // namespace velkrin::families
