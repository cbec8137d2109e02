#pragma once
// The tray icon's image: one of two icon files built into the program (for
// a light and for a dark taskbar), the image of the size that suits the
// system's DPI, decoded from its PNG data.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/theme.h"
#include "platform/window_shell.h"

namespace velkrin::app {

// The built-in icon files; each holds eight PNG images, 16 to 256 pixels.
std::string_view light_taskbar_icon_file();
std::string_view dark_taskbar_icon_file();

// The icon side in pixels for a DPI: 16 at 96 (and below), 32 at 192.
std::uint32_t tray_icon_px(std::uint32_t dpi);

// The data of the image an ICO file holds for px: the smallest width not
// below px (the first of equal widths), else the largest (the last of equal
// widths). Nothing when the reserved bytes are not 0, the directory does not
// fit, or any entry's data lies past the end of the file. Pure.
std::optional<std::span<const std::uint8_t>> choose_ico_image(std::span<const std::uint8_t> ico, std::uint32_t px);

// The decoded image of an ICO file for a theme and DPI: nothing when no
// entry can be chosen, the chosen data is not PNG or does not decode. Logs
// "tray icon for taskbar theme" with dark and px before decoding.
std::optional<platform::Image> tray_icon_image(std::span<const std::uint8_t> ico, bool dark, std::uint32_t dpi);

// The image for the current taskbar theme and system DPI, read afresh.
// Any thread.
std::optional<platform::Image> tray_icon_for_theme();

}  // namespace velkrin::app
