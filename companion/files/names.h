#pragma once
// Rules for file names on the PC: names Windows accepts, junk that is never
// sent, and the split of a name into stem and extension.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/utf8.h"

namespace velkrin::companion {

// Longest name, in bytes, that windows_safe_name hands back.
inline constexpr std::size_t kMaxSafeNameBytes = 200;

// Turns any text (a phone's name, a received name) into a file name Windows
// accepts: control characters and <>:"/\|?* become '_', trailing blanks and
// dots go, a reserved device name (CON, COM1, ...) gets a leading '_', the
// result is cut to 200 bytes on a character boundary, and "" becomes "iPhone".
std::string windows_safe_name(std::string_view text);

// True for names of a reserved Windows device, judged on the part before the
// first '.' without ASCII case.
bool is_reserved_device_name(std::string_view name);

// Files a watched folder must not send: hidden or system entries, dot names,
// office lock and owner files, thumbnails caches and downloads in progress.
bool is_junk_name(std::string_view name, bool hidden_or_system);

// The junk names that mean something is still being written: office owner
// and lock files and downloads or temporaries in progress (not thumbnail
// caches or folder settings, which stay for good).
bool is_in_progress_name(std::string_view name);

// A name split at its last '.'; a name without a dot, or whose only dot
// leads it (".profile"), has no extension. extension includes the dot.
struct NameParts {
  std::string_view stem;
  std::string_view extension;
};
NameParts split_name(std::string_view name);

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or values
// above U+10FFFF).
using text::is_valid_utf8;

// Exactly 32 hexadecimal digits (either case) as 16 bytes.
std::optional<std::array<std::uint8_t, 16>> parse_hex_id(std::string_view text);

}  // namespace velkrin::companion
