#include "camera-module/compose/compose_nv12.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <vector>

namespace velkrin::camera_module {
namespace {

constexpr std::uint8_t kDimBlack = 16;
constexpr std::uint8_t kDimNeutral = 128;
constexpr int kDimDivisor = 3;

// Dimming pulls each value a third of the way from its level toward the
// reference, truncating toward zero.
constexpr std::array<std::uint8_t, 256> dim_table(int reference) {
  std::array<std::uint8_t, 256> t{};
  for (int v = 0; v < 256; ++v) t[v] = static_cast<std::uint8_t>(reference + (v - reference) / kDimDivisor);
  return t;
}
constexpr auto kDimLuma = dim_table(kDimBlack);
constexpr auto kDimChroma = dim_table(kDimNeutral);
constexpr auto kIdentity = [] {
  std::array<std::uint8_t, 256> t{};
  for (int v = 0; v < 256; ++v) t[v] = static_cast<std::uint8_t>(v);
  return t;
}();

std::uint8_t* row(std::uint8_t* base, std::int32_t pitch, std::uint64_t n) {
  return base + static_cast<std::ptrdiff_t>(pitch) * static_cast<std::ptrdiff_t>(n);
}

}  // namespace

void compose_nv12_frame(const FrameStore& store, const DisplaySettings& settings,
                        std::uint8_t* luma, std::int32_t luma_pitch, std::uint8_t* chroma,
                        std::int32_t chroma_pitch, std::uint32_t width, std::uint32_t height) {
  const std::uint64_t W = width;
  const std::uint64_t H = height;
  if (H != 0) {
    for (std::uint64_t y = 0; y < H; ++y) std::memset(row(luma, luma_pitch, y), kBackgroundLuma, W);
  }
  if (H != 1 && W >= 2) {
    for (std::uint64_t k = 0; k < H / 2; ++k) {
      std::uint8_t* r = row(chroma, chroma_pitch, k);
      for (std::uint64_t q = 0; q < W / 2; ++q) {
        r[2 * q] = kBackgroundU;
        r[2 * q + 1] = kBackgroundV;
      }
    }
  }

  const std::uint64_t w = store.width;
  const std::uint64_t h = store.height;
  if (w == 0 || h == 0 || store.pixels.size() < nv12_size(w, h)) return;

  const std::uint16_t rotation =
      (settings.rotation == 90 || settings.rotation == 180 || settings.rotation == 270)
          ? settings.rotation
          : 0;
  const bool quarter = rotation == 90 || rotation == 270;
  const std::uint64_t rw = quarter ? h : w;
  const std::uint64_t rh = quarter ? w : h;

  std::uint64_t fw = W;
  std::uint64_t fh = W * rh / rw;
  if (fh > H) {
    fh = H;
    fw = H * rw / rh;
  }
  const std::uint64_t FW = fw & ~std::uint64_t{1};
  const std::uint64_t FH = fh & ~std::uint64_t{1};
  if (FW == 0 || FH == 0) return;
  const std::uint64_t x0 = ((W - FW) / 2) & ~std::uint64_t{1};
  const std::uint64_t y0 = ((H - FH) / 2) & ~std::uint64_t{1};
  const std::uint64_t chroma_y0 = (H - FH) / 4;

  // Fitted column c and row r map to the rotated picture's (sx, sy); the
  // rotation then picks the stored pixel. Splitting that pixel's offset into
  // a part that depends on the row and one that depends on the column lets
  // the inner loops run on two tables.
  std::vector<std::uint64_t> sxs(FW);
  std::vector<std::uint64_t> sys(FH);
  for (std::uint64_t c = 0; c < FW; ++c) {
    const std::uint64_t sx = c * rw / FW;
    sxs[c] = settings.mirror ? rw - 1 - sx : sx;
  }
  for (std::uint64_t r = 0; r < FH; ++r) sys[r] = r * rh / FH;

  // Source (x, y) for fitted (sx, sy), by rotation:
  //   0: (sx, sy)   90: (sy, h-1-sx)   180: (w-1-sx, h-1-sy)   270: (w-1-sy, sx)
  auto src_x = [&](std::uint64_t sx, std::uint64_t sy) -> std::uint64_t {
    switch (rotation) {
      case 90: return sy;
      case 180: return w - 1 - sx;
      case 270: return w - 1 - sy;
      default: return sx;
    }
  };
  auto src_y = [&](std::uint64_t sx, std::uint64_t sy) -> std::uint64_t {
    switch (rotation) {
      case 90: return h - 1 - sx;
      case 180: return h - 1 - sy;
      case 270: return sx;
      default: return sy;
    }
  };
  // For rotations 0 and 180 x follows the column and y the row; for 90 and
  // 270 the other way round.
  const bool column_is_x = !quarter;

  const std::uint8_t* src = store.pixels.data();
  const auto& luma_map = settings.dim ? kDimLuma : kIdentity;
  const auto& chroma_map = settings.dim ? kDimChroma : kIdentity;

  std::vector<std::uint64_t> col(FW);
  for (std::uint64_t c = 0; c < FW; ++c) {
    col[c] = column_is_x ? src_x(sxs[c], 0) : src_y(sxs[c], 0) * w;
  }
  for (std::uint64_t r = 0; r < FH; ++r) {
    const std::uint64_t base = column_is_x ? src_y(0, sys[r]) * w : src_x(0, sys[r]);
    std::uint8_t* out = row(luma, luma_pitch, y0 + r) + x0;
    for (std::uint64_t c = 0; c < FW; ++c) out[c] = luma_map[src[base + col[c]]];
  }

  // Chroma rows hold ⌈w/2⌉ pairs and there are ⌈h/2⌉ of them, so an odd
  // picture's last column and row have pairs of their own to read.
  const std::uint8_t* src_chroma = src + w * h;
  const std::uint64_t cw = nv12_chroma_pitch(w);
  const std::uint64_t pairs = FW / 2;
  std::vector<std::uint64_t> ccol(pairs);
  for (std::uint64_t q = 0; q < pairs; ++q) {
    const std::uint64_t sx = sxs[2 * q];
    ccol[q] = column_is_x ? (src_x(sx, 0) & ~std::uint64_t{1}) : (src_y(sx, 0) / 2) * cw;
  }
  for (std::uint64_t k = 0; k < FH / 2; ++k) {
    const std::uint64_t sy = sys[2 * k];
    const std::uint64_t base =
        column_is_x ? (src_y(0, sy) / 2) * cw : (src_x(0, sy) & ~std::uint64_t{1});
    std::uint8_t* out = row(chroma, chroma_pitch, chroma_y0 + k) + x0;
    for (std::uint64_t q = 0; q < pairs; ++q) {
      const std::uint8_t* pair = src_chroma + base + ccol[q];
      out[2 * q] = chroma_map[pair[0]];
      out[2 * q + 1] = chroma_map[pair[1]];
    }
  }
}

}  // namespace velkrin::camera_module
