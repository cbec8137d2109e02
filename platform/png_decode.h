#pragma once
// Decoding PNG images (the tray icon's artwork) into RGBA pixels.
#include <cstdint>
#include <optional>
#include <span>

#include "platform/window_shell.h"

namespace velkrin::platform {

// The image, 8 bits per channel RGBA, rows top to bottom; nullopt when the
// bytes are not a PNG image this system can decode. Linux: libpng; Windows:
// the Windows Imaging Component. Any thread; never throws.
std::optional<Image> decode_png(std::span<const std::uint8_t> bytes);

}  // namespace velkrin::platform
