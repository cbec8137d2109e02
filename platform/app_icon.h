#pragma once
// The program's own icon, read back from the program file: what windows
// without an icon of their own show, and what the tray falls back to when
// its themed image cannot be made.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/window_shell.h"

namespace velkrin::platform {

// Resource id of the application icon group in the program file.
inline constexpr int kAppIconResource = 32512;

// The application icon at the system's large-icon size (32 x 32 when the
// system reports none) as RGBA rows top to bottom; nullopt when the program
// file carries no usable icon (Linux builds carry none). Any thread.
std::optional<Image> executable_icon();

// An icon's colour bitmap (32-bit blue-green-red-alpha pixels, rows top to
// bottom) as RGBA. When every alpha is 0 the bitmap has no transparency of
// its own: it is taken from the mask (one byte per pixel, 0 = opaque). An
// empty result when the sizes do not match.
std::vector<std::uint8_t> icon_rgba(std::span<const std::uint8_t> bgra, std::span<const std::uint8_t> mask,
                                    std::uint32_t width, std::uint32_t height);

}  // namespace velkrin::platform
