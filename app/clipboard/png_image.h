#pragma once
// An 8-bit RGBA picture as a PNG file (colour type 6), for the clipboard
// image a phone pulls.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velkrin::app {

// None when the sizes are zero, do not match the pixels, or compression fails.
std::optional<std::vector<std::uint8_t>> encode_png_rgba(std::uint32_t width, std::uint32_t height,
                                                         std::span<const std::uint8_t> rgba);

}  // namespace velkrin::app
