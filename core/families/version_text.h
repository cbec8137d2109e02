#pragma once
// Version texts of PC-app installers: one to four dot-separated numbers of one
// to nine ASCII digits each, nothing else.
#include <cstdint>
#include <string_view>

namespace velkrin::families {

inline constexpr std::size_t kVersionPartsMax = 4;
inline constexpr std::size_t kVersionDigitsMax = 9;

// The answers of compare_versions.
inline constexpr std::uint8_t kVersionNewer = 1;
inline constexpr std::uint8_t kVersionEqual = 0;
inline constexpr std::uint8_t kVersionOlder = 255;
inline constexpr std::uint8_t kVersionInvalid = 254;

bool is_version_text(std::string_view text);

// 1 when a is newer than b, 0 when equal, 255 when older, 254 when either is
// not a version text. Missing trailing parts count as 0 (1.2 equals 1.2.0.0);
// leading zeros do not matter (01.2 equals 1.2).
std::uint8_t compare_versions(std::string_view a, std::string_view b);

}  // namespace velkrin::families
