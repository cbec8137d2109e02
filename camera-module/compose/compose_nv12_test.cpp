/*
 * Checks compose_nv12_frame in two ways: against values worked out by hand for simple pictures,
 * and against a second, slower composition of the same frame. A Canvas holds output planes filled
 * with guard bytes, make_store fills a FrameStore with repeatable noise, and reference writes the
 * expected frame into a Canvas of its own. Both canvases begin with the same guard bytes, so
 * comparing whole planes checks the padding as well as the picture. The background and dimming
 * numbers are written out here instead of being shared with the composer, so a change there must
 * be repeated here.
 */
#include "camera-module/compose/compose_nv12.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace velkrin::camera_module {
namespace {

// An output picture with pitches wider than the picture, so that writes
// outside the W × H area show up as changed guard bytes.
struct Canvas {
  // The extra byte after the last row gives a run past the end a guard to hit, and gives a canvas
  // of no rows an element 0 to read. h / 2 rounds down like the composer's chroma rows: 51 rows
  // give 25.
  Canvas(std::uint32_t w, std::uint32_t h, std::uint32_t pad = 16)
      : width(w), height(h), pitch(static_cast<std::int32_t>(w + pad)),
        luma(static_cast<std::size_t>(pitch) * h + 1, kGuard),
        chroma(static_cast<std::size_t>(pitch) * (h / 2) + 1, kGuard) {}
  void compose(const FrameStore& store, const DisplaySettings& s) {
    compose_nv12_frame(store, s, luma.data(), pitch, chroma.data(), pitch, width, height);
  }
  std::uint8_t y(std::uint32_t row, std::uint32_t col) const { return luma[row * pitch + col]; }
  // pair counts U,V pairs, not bytes: pair 219 is at bytes 438 and 439 of its row.
  std::uint8_t u(std::uint32_t row, std::uint32_t pair) const { return chroma[row * pitch + 2 * pair]; }
  std::uint8_t v(std::uint32_t row, std::uint32_t pair) const {
    return chroma[row * pitch + 2 * pair + 1];
  }
  static constexpr std::uint8_t kGuard = 0xCD;
  std::uint32_t width, height;
  // Must stay ahead of luma and chroma: members are initialised in declaration order, and both
  // sizes are computed from pitch.
  std::int32_t pitch;
  std::vector<std::uint8_t> luma, chroma;
};

// The chroma plane covers every pixel: ⌈h/2⌉ rows of ⌈w/2⌉ U,V pairs.
std::uint64_t chroma_row_bytes(std::uint64_t w) { return (w + 1) / 2 * 2; }
// Rounding up gives an odd picture pairs for its last column and row: 5 × 3 needs 15 luma bytes
// and 2 chroma rows of 6, 27 in all.
std::uint64_t store_size(std::uint64_t w, std::uint64_t h) {
  return w * h + chroma_row_bytes(w) * ((h + 1) / 2);
}

// A given seed yields the same bytes on every run, so a failure can be repeated. Noise makes a
// pixel read from the wrong place likely to show.
FrameStore make_store(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  FrameStore s{w, h, std::vector<std::uint8_t>(store_size(w, h))};
  std::mt19937 rng(seed);
  for (auto& b : s.pixels) b = static_cast<std::uint8_t>(rng());
  return s;
}

// The composition computed pixel by pixel, as plainly as it can be said.
void reference(const FrameStore& st, const DisplaySettings& ds, Canvas& out) {
  const std::uint64_t W = out.width, H = out.height, w = st.width, h = st.height;
  for (std::uint64_t r = 0; r < H; ++r)
    for (std::uint64_t c = 0; c < W; ++c) out.luma[r * out.pitch + c] = 0x15;
  if (H != 1 && W >= 2)
    for (std::uint64_t k = 0; k < H / 2; ++k)
      for (std::uint64_t q = 0; q < W / 2; ++q) {
        out.chroma[k * out.pitch + 2 * q] = 0x86;
        out.chroma[k * out.pitch + 2 * q + 1] = 0x7E;
      }
  if (w == 0 || h == 0 || st.pixels.size() < store_size(w, h)) return;
  int rot = ds.rotation;
  if (rot != 90 && rot != 180 && rot != 270) rot = 0;
  const std::uint64_t rw = (rot == 90 || rot == 270) ? h : w;
  const std::uint64_t rh = (rot == 90 || rot == 270) ? w : h;
  // Fits to the width first, and to the height only if that comes out too tall. A 720 × 1280
  // picture in 1280 × 720 would be 2275 high, so it becomes 720 high and 720 × 720 / 1280 = 405
  // wide, then 404 once made even.
  std::uint64_t fw = W, fh = W * rh / rw;
  if (fh > H) {
    fh = H;
    fw = H * rw / rh;
  }
  const std::uint64_t FW = fw / 2 * 2, FH = fh / 2 * 2;
  if (FW == 0 || FH == 0) return;
  // An even x0 makes the picture's chroma start on a U byte. An even y0 keeps luma row y0 level
  // with chroma row y0 / 2, which equals the (H - FH) / 4 used below.
  const std::uint64_t x0 = (W - FW) / 2 / 2 * 2, y0 = (H - FH) / 2 / 2 * 2;
  auto map = [&](std::uint64_t c, std::uint64_t r, std::uint64_t& x, std::uint64_t& y) {
    std::uint64_t sx = c * rw / FW, sy = r * rh / FH;
    // Mirroring happens in the rotated picture, before the turn is undone, so it swaps left and
    // right as seen in the output at every rotation.
    if (ds.mirror) sx = rw - 1 - sx;
    // Works backwards, from output to stored pixel. At 90 without mirror, the output's left column
    // has sx 0 and reads y = h - 1, the picture's bottom row.
    switch (rot) {
      case 90: x = sy; y = h - 1 - sx; break;
      case 180: x = w - 1 - sx; y = h - 1 - sy; break;
      case 270: x = w - 1 - sy; y = sx; break;
      default: x = sx; y = sy;
    }
  };
  auto dim = [&](int value, int level) {
    // The difference has to be signed, so that the division truncates toward zero: luma 0 gives 16
    // + (-16 / 3) = 11.
    return ds.dim ? static_cast<std::uint8_t>(level + (value - level) / 3) : static_cast<std::uint8_t>(value);
  };
  for (std::uint64_t r = 0; r < FH; ++r)
    for (std::uint64_t c = 0; c < FW; ++c) {
      std::uint64_t x, y;
      map(c, r, x, y);
      out.luma[(y0 + r) * out.pitch + x0 + c] = dim(st.pixels[y * w + x], 16);
    }
  for (std::uint64_t k = 0; k < FH / 2; ++k)
    for (std::uint64_t q = 0; q < FW / 2; ++q) {
      std::uint64_t x, y;
      // One pair serves a 2 × 2 block and comes from where the block's top left pixel maps, with
      // no averaging.
      map(2 * q, 2 * k, x, y);
      // x / 2 * 2 steps back to the U byte of the pair covering x. In a picture 63 wide, x 62
      // reads byte 62 of a 64 byte row, a pair that belongs to the last column alone.
      const std::uint8_t* pair = &st.pixels[w * h + (y / 2) * chroma_row_bytes(w) + (x / 2 * 2)];
      const std::uint64_t row = (H - FH) / 4 + k;
      out.chroma[row * out.pitch + x0 + 2 * q] = dim(pair[0], 128);
      out.chroma[row * out.pitch + x0 + 2 * q + 1] = dim(pair[1], 128);
    }
}

TEST(ComposeNv12, EmptyStoreGivesUniformBackgroundAndTouchesNothingElse) {
  Canvas out(64, 36);
  out.compose(FrameStore{}, DisplaySettings{});
  for (std::uint32_t r = 0; r < 36; ++r) {
    for (std::uint32_t c = 0; c < 64; ++c) ASSERT_EQ(out.y(r, c), 21);
    for (std::uint32_t c = 64; c < 80; ++c) ASSERT_EQ(out.luma[r * out.pitch + c], Canvas::kGuard);
  }
  for (std::uint32_t k = 0; k < 18; ++k) {
    for (std::uint32_t q = 0; q < 32; ++q) {
      ASSERT_EQ(out.u(k, q), 134);
      ASSERT_EQ(out.v(k, q), 126);
    }
  }
  EXPECT_EQ(out.luma.back(), Canvas::kGuard);
  EXPECT_EQ(out.chroma.back(), Canvas::kGuard);
  // A store shorter than its size claims is drawn as empty.
  FrameStore short_store{64, 36, std::vector<std::uint8_t>(64 * 36, 200)};
  // 64 × 36 needs 3456 bytes and this store has 2304, its luma alone, so none of its 200s may
  // appear.
  out.compose(short_store, DisplaySettings{});
  EXPECT_EQ(out.y(10, 10), 21);
}

TEST(ComposeNv12, SameSizeCopiesAndHalfSizeSamplesEveryOtherPixel) {
  const auto src = make_store(1280, 720, 1);
  Canvas same(1280, 720);
  same.compose(src, DisplaySettings{});
  for (std::uint32_t r = 0; r < 720; ++r)
    for (std::uint32_t c = 0; c < 1280; ++c) ASSERT_EQ(same.y(r, c), src.pixels[r * 1280 + c]);
  // Comparing bytes rather than pairs also catches U and V being swapped.
  for (std::uint32_t k = 0; k < 360; ++k)
    for (std::uint32_t b = 0; b < 1280; ++b)
      ASSERT_EQ(same.chroma[k * same.pitch + b], src.pixels[1280 * 720 + k * 1280 + b]);

  Canvas half(640, 360);
  half.compose(src, DisplaySettings{});
  for (std::uint32_t r = 0; r < 360; ++r)
    for (std::uint32_t c = 0; c < 640; ++c) ASSERT_EQ(half.y(r, c), src.pixels[2 * r * 1280 + 2 * c]);
  for (std::uint32_t k = 0; k < 180; ++k)
    for (std::uint32_t q = 0; q < 320; ++q) {
      // Fitted (2q, 2k) samples source (4q, 4k): chroma row 2k, pair at byte 4q.
      ASSERT_EQ(half.u(k, q), src.pixels[1280 * 720 + 2 * k * 1280 + 4 * q]);
      ASSERT_EQ(half.v(k, q), src.pixels[1280 * 720 + 2 * k * 1280 + 4 * q + 1]);
    }
}

// A portrait picture, or a landscape one rotated a quarter turn, in a
// landscape output: 404 columns wide at x 438, bars left and right.
TEST(ComposeNv12, PortraitFitsBetweenBars) {
  struct Case {
    std::uint32_t w, h;
    std::uint16_t rotation;
  };
  for (const Case c : {Case{720, 1280, 0}, Case{1280, 720, 90}, Case{1280, 720, 270}}) {
    SCOPED_TRACE(c.rotation);
    // Luma and chroma are all 200, unlike the background's 21 and 134, so a single read tells
    // picture from bar.
    FrameStore src{c.w, c.h, std::vector<std::uint8_t>(c.w * c.h * 3 / 2, 200)};
    Canvas out(1280, 720);
    out.compose(src, DisplaySettings{c.rotation, false, false});
    for (std::uint32_t r : {0u, 359u, 719u}) {
      // The picture spans columns 438 to 438 + 404 - 1 = 841, and rows 0 and 719 show that it
      // fills the height.
      EXPECT_EQ(out.y(r, 437), 21);
      EXPECT_EQ(out.y(r, 438), 200);
      EXPECT_EQ(out.y(r, 841), 200);
      EXPECT_EQ(out.y(r, 842), 21);
    }
    EXPECT_EQ(out.u(100, 218), 134);  // byte 436
    EXPECT_EQ(out.u(100, 219), 200);  // byte 438
    EXPECT_EQ(out.u(100, 420), 200);  // byte 840
    EXPECT_EQ(out.u(100, 421), 134);  // byte 842
  }
}

// Rotation is clockwise: the picture's top edge ends up on the right after
// 90, at the bottom after 180, on the left after 270; mirror then flips the
// result left to right.
TEST(ComposeNv12, RotationIsClockwiseAndMirrorFlipsTheResult) {
  FrameStore src{64, 64, std::vector<std::uint8_t>(64 * 64 * 3 / 2, 50)};
  for (std::uint32_t c = 0; c < 64; ++c) src.pixels[c] = 250;  // top row bright
  struct Case {
    std::uint16_t rotation;
    bool mirror;
    // -1 marks the direction the edge runs along; each case sets just one of the two.
    int row, col;  // where the bright edge lands in the 64 × 64 output
  };
  // 45 is not a quarter turn and is drawn as 0, so its edge stays on top.
  const Case cases[] = {
      {0, false, 0, -1},  {90, false, -1, 63}, {180, false, 63, -1}, {270, false, -1, 0},
      {90, true, -1, 0},  {270, true, -1, 63}, {45, false, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rotation << (c.mirror ? " mirrored" : ""));
    Canvas out(64, 64);
    out.compose(src, DisplaySettings{c.rotation, c.mirror, false});
    for (std::uint32_t i = 0; i < 64; ++i) {
      if (c.row >= 0) {
        EXPECT_EQ(out.y(c.row, i), 250);
        // The next line inward must already be 50, which proves the edge is one pixel thick and
        // not shifted.
        EXPECT_EQ(out.y(c.row == 0 ? 1 : 62, i), 50);
      } else {
        EXPECT_EQ(out.y(i, c.col), 250);
        EXPECT_EQ(out.y(i, c.col == 0 ? 1 : 62), 50);
      }
    }
  }
}

TEST(ComposeNv12, DimmingPullsTowardBlackAndNeutral) {
  FrameStore src{2, 2, {16, 255, 0, 100, /* chroma */ 255, 0}};
  Canvas out(2, 2);
  out.compose(src, DisplaySettings{0, false, true});
  // 16 stays put, 255 gives 16 + 239 / 3 = 95, 0 gives 16 - 5 = 11 and 100 gives 16 + 28 = 44.
  // Chroma moves about 128 by the same rule: 128 + 42 = 170 and 128 - 42 = 86.
  EXPECT_EQ(out.y(0, 0), 16);
  EXPECT_EQ(out.y(0, 1), 95);
  EXPECT_EQ(out.y(1, 0), 11);
  EXPECT_EQ(out.y(1, 1), 44);
  EXPECT_EQ(out.u(0, 0), 170);
  EXPECT_EQ(out.v(0, 0), 86);
  // Neutral chroma must not move, or dimming would tint a grey picture.
  FrameStore neutral{2, 2, {0, 0, 0, 0, 128, 128}};
  out.compose(neutral, DisplaySettings{0, false, true});
  EXPECT_EQ(out.u(0, 0), 128);
  EXPECT_EQ(out.v(0, 0), 128);
}

TEST(ComposeNv12, OddFitIsMadeEvenAndTinyOutputsWriteOnlyWhatExists) {
  const auto src = make_store(1280, 720, 2);
  Canvas odd(101, 51);  // fh = 56 > 51: fh = 51, fw = 90 → 90 × 50 at x 4, y 0
  odd.compose(src, DisplaySettings{});
  Canvas expect(101, 51);
  reference(src, DisplaySettings{}, expect);
  EXPECT_EQ(odd.luma, expect.luma);
  EXPECT_EQ(odd.chroma, expect.chroma);
  // (101 - 90) / 2 = 5 is rounded down to 4, which leaves bars of 4 columns on the left and 7 on
  // the right.
  EXPECT_EQ(odd.y(0, 3), 21);
  EXPECT_EQ(odd.y(0, 4), src.pixels[0]);
  EXPECT_EQ(odd.y(50, 50), 21);  // the 51st row is background

  Canvas narrow(1, 4);  // luma only; W below 2 gets no chroma
  narrow.compose(src, DisplaySettings{});
  for (std::uint32_t r = 0; r < 4; ++r) EXPECT_EQ(narrow.y(r, 0), 21);
  EXPECT_EQ(narrow.chroma[0], Canvas::kGuard);
  Canvas flat(4, 1);  // one row: no chroma
  // The fit is 1 high and 1 × 1280 / 720 = 1 wide, which evens down to nothing, so only background
  // is drawn.
  flat.compose(src, DisplaySettings{});
  for (std::uint32_t c = 0; c < 4; ++c) EXPECT_EQ(flat.y(0, c), 21);
  EXPECT_EQ(flat.chroma[0], Canvas::kGuard);
  Canvas none(4, 0);
  none.compose(src, DisplaySettings{});
  EXPECT_EQ(none.luma[0], Canvas::kGuard);
}

TEST(ComposeNv12, MatchesThePixelByPixelReference) {
  struct Case {
    std::uint32_t w, h, W, H;
  };
  // Odd pictures (from 4:2:2, 4:4:4 or monochrome streams) have a last
  // chroma column and row of their own, which upscaling, mirroring and
  // rotation all reach.
  const Case sizes[] = {{640, 360, 960, 540}, {360, 640, 320, 180}, {320, 240, 640, 360},
                        {98, 62, 640, 360},   {1920, 1080, 480, 270}, {63, 63, 126, 126},
                        {64, 63, 640, 360},   {63, 64, 100, 60},     {5, 3, 64, 36},
                        {1, 1, 4, 4}};
  std::uint32_t seed = 10;
  for (const auto& s : sizes) {
    const auto src = make_store(s.w, s.h, ++seed);
    for (std::uint16_t rotation : {0, 90, 180, 270}) {
      for (bool mirror : {false, true}) {
        // The seed rises by one per size and dim follows its parity, so sizes alternate: 640 × 360
        // gets seed 11 and is plain, 360 × 640 gets 12 and is dimmed.
        const DisplaySettings ds{rotation, mirror, seed % 2 == 0};
        SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << " in " << s.W << "x" << s.H
                                        << " rot " << rotation << " mirror " << mirror);
        Canvas got(s.W, s.H), want(s.W, s.H);
        got.compose(src, ds);
        reference(src, ds, want);
        ASSERT_EQ(got.luma, want.luma);
        ASSERT_EQ(got.chroma, want.chroma);
      }
    }
  }
}

TEST(ComposeNv12, NegativePitchWritesBottomUp) {
  const auto src = make_store(160, 90, 3);
  // Without padding the pitch is 320, the same row length as the plain buffers below.
  Canvas up(320, 180, 0);
  up.compose(src, DisplaySettings{90, true, false});
  std::vector<std::uint8_t> luma(320 * 180), chroma(320 * 90);
  // The base is the start of the last row and the pitch walks upward: luma row 0 goes to byte
  // 57280 and row 179 to byte 0.
  compose_nv12_frame(src, DisplaySettings{90, true, false}, luma.data() + 320 * 179, -320,
                     chroma.data() + 320 * 89, -320, 320, 180);
  for (std::uint32_t r = 0; r < 180; ++r)
    ASSERT_TRUE(std::equal(luma.begin() + r * 320, luma.begin() + (r + 1) * 320,
                           up.luma.begin() + (179 - r) * 320));
  for (std::uint32_t k = 0; k < 90; ++k)
    ASSERT_TRUE(std::equal(chroma.begin() + k * 320, chroma.begin() + (k + 1) * 320,
                           up.chroma.begin() + (89 - k) * 320));
}

}  // namespace
}  // namespace velkrin::camera_module
