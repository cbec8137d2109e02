/*
 * Converts icon pixels in one copy of the input: the colour size is checked first, missing alpha
 * is filled in next, and red and blue are swapped last.
 */
#include <algorithm>

#include "platform/app_icon.h"

namespace velkrin::platform {

std::vector<std::uint8_t> icon_rgba(std::span<const std::uint8_t> bgra, std::span<const std::uint8_t> mask,
                                    std::uint32_t width, std::uint32_t height) {
  const std::size_t pixels = std::size_t{width} * height;
  if (bgra.size() != pixels * 4) return {};
  std::vector<std::uint8_t> out(bgra.begin(), bgra.end());
  bool any_alpha = false;
  // One non-zero alpha ends the scan; the mask is then ignored, whatever its size.
  for (std::size_t i = 0; i < pixels && !any_alpha; ++i) any_alpha = out[i * 4 + 3] != 0;
  if (!any_alpha) {
    if (mask.size() != pixels) return {};
    for (std::size_t i = 0; i < pixels; ++i) out[i * 4 + 3] = mask[i] == 0 ? 255 : 0;
  }
  for (std::size_t i = 0; i < pixels; ++i) std::swap(out[i * 4], out[i * 4 + 2]);
  return out;
}

}  // namespace velkrin::platform
