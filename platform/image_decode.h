#pragma once
// Decoding the first frame of a picture file into 32-bit BGRA pixels, for
// the clipboard after a capture. Windows: the Windows Imaging Component;
// Linux: libpng and libjpeg (PNG and JPEG only). HEIC and HEIF are never
// decoded here. Any thread; blocking; never throws.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace velkrin::platform {

struct BgraImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // top-down rows of width * 4 bytes: B, G, R, A
};

// A picture larger than this is refused before its pixels are decoded
// (a 48-megapixel photo fits; its bitmap is 192 MB).
inline constexpr std::uint64_t kMaxDecodePixels = 50'000'000;

// The picture, or a text saying why not (not a picture this system decodes,
// broken, or more than max_pixels pixels).
std::expected<BgraImage, std::string> decode_image_bgra(const std::filesystem::path& path,
                                                        std::uint64_t max_pixels = kMaxDecodePixels);

}  // namespace velkrin::platform
