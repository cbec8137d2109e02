#pragma once
// The newest decoded picture and how to show it: what the frame reader
// writes and the composition reads, both under the reader's frame lock.
#include <cstdint>
#include <span>
#include <vector>

namespace velkrin::camera_module {

// NV12 with rows exactly `width` bytes: the luma plane, then height / 2
// interleaved chroma rows (U then V). Both sizes 0 until the first picture.
struct FrameStore {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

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
