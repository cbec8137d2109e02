#pragma once
// The newest decoded picture and how to show it: what the frame reader
// writes and the composition reads, both under the reader's frame lock.
#include <cstdint>
#include <span>
#include <vector>

namespace velkrin::camera_module {

// NV12 with luma rows exactly `width` bytes: the luma plane, then the
// interleaved chroma plane (U then V), which covers every pixel: one pair per
// two columns and one row per two luma rows, the last of each alone when the
// size is odd. Both sizes 0 until the first picture.
struct FrameStore {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// Bytes in a chroma row: ⌈width/2⌉ U,V pairs.
constexpr std::uint64_t nv12_chroma_pitch(std::uint64_t width) { return (width + 1) / 2 * 2; }
// Chroma rows: ⌈height/2⌉.
constexpr std::uint64_t nv12_chroma_rows(std::uint64_t height) { return (height + 1) / 2; }
// The whole picture: width × height × 3 / 2 bytes when both are even.
constexpr std::uint64_t nv12_size(std::uint64_t width, std::uint64_t height) {
  return width * height + nv12_chroma_pitch(width) * nv12_chroma_rows(height);
}

struct DisplaySettings {
  std::uint16_t rotation = 0;  // clockwise degrees
  bool mirror = false;
  bool dim = false;
};

// Copies one decoder buffer into the store. `stride` 0 means `width`. The
// chroma plane is taken to follow the luma height rounded up to 16 rows when
// the buffer is long enough for that layout, else the height itself. Rows
// the buffer is too short for keep the store's previous (or zero) bytes.
void store_decoded_picture(FrameStore& store, std::span<const std::uint8_t> buffer,
                           std::uint32_t width, std::uint32_t height, std::uint32_t stride);

}  // namespace velkrin::camera_module
