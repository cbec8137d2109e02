#include "camera-module/reader/frame_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace velkrin::camera_module {
namespace {

// A 4 × 6 picture in a decoder buffer with 8-byte rows: luma row i holds
// 10 + i, chroma row j holds 100 + j, placed after `chroma_row` rows.
std::vector<std::uint8_t> decoder_buffer(std::size_t length, std::size_t chroma_row) {
  std::vector<std::uint8_t> b(length, 0xEE);
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t x = 0; x < 4 && i * 8 + x < length; ++x) b[i * 8 + x] = static_cast<std::uint8_t>(10 + i);
  for (std::size_t j = 0; j < 3; ++j)
    for (std::size_t x = 0; x < 4 && (chroma_row + j) * 8 + x < length; ++x)
      b[(chroma_row + j) * 8 + x] = static_cast<std::uint8_t>(100 + j);
  return b;
}

std::vector<std::uint8_t> expected_store(int luma_rows, int chroma_rows, std::uint8_t old) {
  std::vector<std::uint8_t> e(4 * 6 * 3 / 2, old);
  for (int i = 0; i < luma_rows; ++i)
    for (int x = 0; x < 4; ++x) e[i * 4 + x] = static_cast<std::uint8_t>(10 + i);
  for (int j = 0; j < chroma_rows; ++j)
    for (int x = 0; x < 4; ++x) e[(6 + j) * 4 + x] = static_cast<std::uint8_t>(100 + j);
  return e;
}

TEST(StoreDecodedPicture, ChromaFollowsTheAlignedHeightWhenTheBufferHoldsIt) {
  FrameStore store;
  store_decoded_picture(store, decoder_buffer(8 * 16 * 3 / 2, 16), 4, 6, 8);
  EXPECT_EQ(store.width, 4u);
  EXPECT_EQ(store.height, 6u);
  EXPECT_EQ(store.pixels, expected_store(6, 3, 0));
}

TEST(StoreDecodedPicture, ShorterBufferPutsChromaRightAfterTheHeight) {
  FrameStore store;
  store_decoded_picture(store, decoder_buffer(8 * 6 * 3 / 2, 6), 4, 6, 8);
  EXPECT_EQ(store.pixels, expected_store(6, 3, 0));
}

TEST(StoreDecodedPicture, RowsPastTheBufferKeepThePreviousPicture) {
  FrameStore store{4, 6, std::vector<std::uint8_t>(36, 0x77)};
  store_decoded_picture(store, decoder_buffer(3 * 8, 6), 4, 6, 8);
  EXPECT_EQ(store.pixels, expected_store(3, 0, 0x77));
  // A larger picture: the new bytes are zero where nothing arrives.
  const auto before = store.pixels;
  store_decoded_picture(store, {}, 4, 8, 0);
  ASSERT_EQ(store.pixels.size(), 48u);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), store.pixels.begin()));
  EXPECT_EQ(std::vector<std::uint8_t>(store.pixels.begin() + 36, store.pixels.end()),
            std::vector<std::uint8_t>(12, 0));
}

// Odd sizes: the chroma plane still covers every pixel, a row of ⌈w/2⌉ U,V
// pairs for each two luma rows (the last luma row alone when the height is
// odd), so the store holds w·h + 2·⌈w/2⌉·⌈h/2⌉ bytes, as ffmpeg's NV12 does.
TEST(StoreDecodedPicture, OddSizesKeepTheLastChromaColumnAndRow) {
  struct Case {
    std::uint32_t w, h, stride;
    std::size_t luma_rows;  // where the decoder put the chroma plane
  };
  const Case cases[] = {{5, 3, 8, 16}, {5, 3, 6, 3}, {4, 3, 8, 3}, {5, 4, 8, 16}, {1, 1, 2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " stride " << c.stride);
    const std::size_t chroma_bytes = (c.w + 1) / 2 * 2, chroma_rows = (c.h + 1) / 2;
    // A padded layout is told apart by its length: luma_rows × 3 / 2 rows.
    std::vector<std::uint8_t> buffer(
        c.stride * std::max(c.luma_rows + chroma_rows, c.luma_rows * 3 / 2), 0xEE);
    std::vector<std::uint8_t> want;
    for (std::size_t i = 0; i < c.h; ++i)
      for (std::size_t x = 0; x < c.w; ++x) {
        buffer[i * c.stride + x] = static_cast<std::uint8_t>(16 * i + x);
        want.push_back(buffer[i * c.stride + x]);
      }
    for (std::size_t j = 0; j < chroma_rows; ++j)
      for (std::size_t x = 0; x < chroma_bytes; ++x) {
        buffer[(c.luma_rows + j) * c.stride + x] = static_cast<std::uint8_t>(128 + 16 * j + x);
        want.push_back(buffer[(c.luma_rows + j) * c.stride + x]);
      }
    FrameStore store;
    store_decoded_picture(store, buffer, c.w, c.h, c.stride);
    EXPECT_EQ(store.pixels, want);
  }
}

TEST(StoreDecodedPicture, ZeroStrideMeansWidthAndNarrowStrideNeverReadsPastTheBuffer) {
  FrameStore store;
  std::vector<std::uint8_t> tight(4 * 6 * 3 / 2);
  for (std::size_t i = 0; i < tight.size(); ++i) tight[i] = static_cast<std::uint8_t>(i);
  store_decoded_picture(store, tight, 4, 6, 0);
  EXPECT_EQ(store.pixels, tight);
  // A pitch below the width: rows that would end past the buffer are left out.
  std::vector<std::uint8_t> small(10, 1);
  store_decoded_picture(store, small, 4, 6, 2);
  EXPECT_EQ(store.pixels.size(), 36u);
}

// A decoder may report a format without width or height (before it has seen
// the stream) and still hand out a buffer.
TEST(StoreDecodedPicture, APictureWithoutWidthOrHeightStoresNothing) {
  struct Case {
    std::uint32_t w, h, stride;
  };
  const Case cases[] = {{0, 6, 0}, {0, 6, 8}, {4, 0, 8}, {0, 0, 0}};
  const std::vector<std::uint8_t> buffer(64, 0x55);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " stride " << c.stride);
    FrameStore store;
    store_decoded_picture(store, buffer, c.w, c.h, c.stride);
    EXPECT_EQ(store.width, c.w);
    EXPECT_EQ(store.height, c.h);
    EXPECT_TRUE(store.pixels.empty());
  }
}

}  // namespace
}  // namespace velkrin::camera_module
