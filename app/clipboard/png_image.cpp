/*
 * Turns raw RGBA bytes into a complete PNG in memory. encode_png_rgba checks the sizes, filters
 * the rows into one buffer, compresses it with zlib, and has chunk wrap header, data and end
 * marker in that order. Failure gives nullopt, not a partial file.
 */
#include "app/clipboard/png_image.h"

#include <zlib.h>

#include <string_view>

namespace velkrin::app {

namespace {

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int k = 3; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

void chunk(std::vector<std::uint8_t>& out, std::string_view type, std::span<const std::uint8_t> body) {
  put32(out, static_cast<std::uint32_t>(body.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), body.begin(), body.end());
  // The checksum covers type and body but not the length, so start was taken after put32.
  const uLong crc = crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start));
  put32(out, static_cast<std::uint32_t>(crc));
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_png_rgba(std::uint32_t width, std::uint32_t height,
                                                         std::span<const std::uint8_t> rgba) {
  const std::uint64_t row = std::uint64_t{width} * 4;
  // Both sizes are bounded first, so row * height stays below 2^64; a 2 by 1 picture needs exactly
  // 8 bytes.
  if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF || row * height != rgba.size()) {
    return std::nullopt;
  }
  // Each row behind its filter byte; filter 1 (difference to the left)
  // suits screenshots and photos alike.
  std::vector<std::uint8_t> raw;
  raw.reserve((row + 1) * height);
  for (std::uint64_t y = 0; y < height; ++y) {
    const std::uint8_t* p = rgba.data() + y * row;
    raw.push_back(1);
    // The first pixel takes 0 as its left neighbour. Differences wrap modulo 256: 3 after 5 is
    // stored as 254.
    for (std::uint64_t i = 0; i < row; ++i) raw.push_back(static_cast<std::uint8_t>(p[i] - (i >= 4 ? p[i - 4] : 0)));
  }
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(packed_size);
  // packed_size goes in as the capacity and comes out as the length written.
  if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK) {
    return std::nullopt;
  }
  packed.resize(packed_size);

  std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> header;
  put32(header, width);
  put32(header, height);
  header.insert(header.end(), {8, 6, 0, 0, 0});  // depth 8, RGBA, deflate, adaptive filters, no interlace
  chunk(out, "IHDR", header);
  chunk(out, "IDAT", packed);
  chunk(out, "IEND", {});
  return out;
}

}  // namespace velkrin::app
