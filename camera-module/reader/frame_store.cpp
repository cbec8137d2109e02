#include "camera-module/reader/frame_store.h"

#include <cstring>

namespace velkrin::camera_module {

void store_decoded_picture(FrameStore& store, std::span<const std::uint8_t> buffer,
                           std::uint32_t width, std::uint32_t height, std::uint32_t stride) {
  const std::uint64_t w = width;
  const std::uint64_t h = height;
  store.width = width;
  store.height = height;
  store.pixels.resize(nv12_size(w, h));
  // A picture without width or height has no bytes to copy, and the store
  // may have no memory to copy nothing into.
  if (store.pixels.empty()) return;

  const std::uint64_t s = stride != 0 ? stride : w;
  const std::uint64_t len = buffer.size();
  const std::uint8_t* src = buffer.data();
  std::uint8_t* dst = store.pixels.data();
  // A row is copied only when the buffer holds all of it (a pitch below the
  // width would otherwise read past the end).
  for (std::uint64_t i = 0; i < h && len >= (i + 1) * s && len >= i * s + w; ++i) {
    std::memcpy(dst + i * w, src + i * s, w);
  }
  const std::uint64_t aligned = (h + 15) & ~std::uint64_t{15};
  const std::uint64_t rows = len < s * aligned * 3 / 2 ? h : aligned;
  const std::uint64_t chroma = s * rows;
  const std::uint64_t cw = nv12_chroma_pitch(w);
  for (std::uint64_t j = 0;
       j < nv12_chroma_rows(h) && len >= chroma + (j + 1) * s && len >= chroma + j * s + cw; ++j) {
    std::memcpy(dst + w * h + j * cw, src + chroma + j * s, cw);
  }
}

}  // namespace velkrin::camera_module
