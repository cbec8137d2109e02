/*
 * Decodes an in-memory PNG to packed RGBA rows with libpng's simplified reader, checking the
 * header's size before the pixel buffer is allocated; a failed step gives nullopt.
 */
#include "platform/png_decode.h"

#include <png.h>

#include <limits>

namespace velkrin::platform {

std::optional<Image> decode_png(std::span<const std::uint8_t> bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  // An icon is small; a header that claims more is refused before any memory.
  constexpr std::uint32_t kMaxSide = 4096;
  // At the limit, 4096 by 4096 pixels of 4 bytes take 64 MiB. Once reading has begun, a refusal
  // has to free libpng's state.
  if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide) {
    png_image_free(&image);
    return std::nullopt;
  }
  Image out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(static_cast<std::size_t>(PNG_IMAGE_SIZE(image)));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

}  // namespace velkrin::platform
