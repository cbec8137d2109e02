/*
 * Drives the decoder with an encoded clip and with empty input. For each access unit the test
 * calls process_input once and then process_output until it asks for more. A stream_change has to
 * be answered with select_nv12_output, after which the waiting picture is delivered. Padding is
 * stripped from each picture so that it can be compared byte for byte with the reference.
 */
#include "platform/h264_decoder.h"

#include <gtest/gtest.h>

#include "tests/vcam/h264_clip.h"

namespace velkrin::platform {
namespace {

using vcam_testing::ScratchDir;

// Feeds a libx264 clip through the decoder as the camera module does (the
// parameter sets in front of each key frame) and compares every picture with
// the ffmpeg command's own decode. 200 × 120 makes both the padded stride
// (224) and the padded luma height (128) matter.
TEST(H264Decoder, DecodesClipToTheSamePicturesAsFfmpeg) {
  ScratchDir dir;
  const auto clip_path = dir.path() / "clip.h264";
  const int width = 200, height = 120, frames = 24;
  ASSERT_TRUE(vcam_testing::make_clip(clip_path, width, height, frames, 8));
  auto stream = vcam_testing::read_all(clip_path);
  ASSERT_TRUE(stream);
  auto reference = vcam_testing::reference_nv12(clip_path, dir.path() / "ref.nv12");
  ASSERT_TRUE(reference);
  // 200 × 120 × 3 / 2 = 36,000 bytes: full-size luma plus half as much chroma, without padding.
  const std::size_t frame_size = width * height * 3 / 2;
  ASSERT_EQ(reference->size(), frame_size * frames);

  auto clip = vcam_testing::split_access_units(*stream);
  ASSERT_EQ(clip.units.size(), static_cast<std::size_t>(frames));
  ASSERT_FALSE(clip.config.empty());
  EXPECT_TRUE(clip.units[0].key_frame);
  EXPECT_FALSE(clip.units[1].key_frame);
  EXPECT_TRUE(clip.units[8].key_frame);

  auto decoder = create_h264_decoder();
  ASSERT_NE(decoder, nullptr);
  auto format = decoder->select_nv12_output();
  ASSERT_TRUE(format);
  EXPECT_EQ(format->width, 0u);  // unknown until the stream has been seen

  std::vector<std::vector<std::uint8_t>> pictures;
  int changes = 0;
  for (std::size_t i = 0; i < clip.units.size(); ++i) {
    std::vector<std::uint8_t> input;
    if (clip.units[i].key_frame) input = clip.config;
    input.insert(input.end(), clip.units[i].bytes.begin(), clip.units[i].bytes.end());
    // Acceptance relies on the loop below having emptied the decoder for the previous unit; it
    // takes no input while a picture is waiting.
    ASSERT_EQ(decoder->process_input(input, clip.units[i].key_frame, static_cast<std::int64_t>(i) * 333333),
              DecoderInputResult::accepted);
    for (;;) {
      std::span<const std::uint8_t> picture;
      auto r = decoder->process_output(picture);
      if (r == DecoderOutputResult::need_more_input) break;
      if (r == DecoderOutputResult::stream_change) {
        ++changes;
        // This call adopts the new size. Without it process_output would report the same change
        // forever.
        format = decoder->select_nv12_output();
        ASSERT_TRUE(format);
        continue;
      }
      ASSERT_EQ(r, DecoderOutputResult::picture);
      ASSERT_EQ(format->width, 200u);
      ASSERT_EQ(format->height, 120u);
      ASSERT_EQ(format->stride, 224u);
      ASSERT_EQ(picture.size(), 224u * 128 * 3 / 2);
      std::vector<std::uint8_t> nv12(frame_size);
      // The span points into the decoder's own buffer, which the next picture overwrites, so the
      // rows are copied out.
      for (int y = 0; y < height; ++y) {
        std::copy_n(picture.data() + y * 224, width, nv12.data() + y * width);
      }
      // Chroma starts after 128 padded rows, at byte 28,672, and goes behind 120 tight ones, at
      // byte 24,000. Its 60 rows hold interleaved pairs, so each is 200 bytes wide.
      for (int y = 0; y < height / 2; ++y) {
        std::copy_n(picture.data() + 224 * 128 + y * 224, width,
                    nv12.data() + (height + y) * width);
      }
      pictures.push_back(std::move(nv12));
    }
  }
  // The one change is from 0 × 0 to 200 × 120. The parameter sets repeated at later key frames
  // keep the size and must not announce another.
  EXPECT_EQ(changes, 1);
  ASSERT_EQ(pictures.size(), static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    EXPECT_TRUE(std::equal(pictures[i].begin(), pictures[i].end(),
                           reference->begin() + static_cast<std::ptrdiff_t>(i * frame_size)))
        << "frame " << i;
  }
}

TEST(H264Decoder, RefusesEmptyInput) {
  auto decoder = create_h264_decoder();
  ASSERT_NE(decoder, nullptr);
  EXPECT_EQ(decoder->process_input({}, true, 0), DecoderInputResult::failed);
  std::span<const std::uint8_t> picture;
  EXPECT_EQ(decoder->process_output(picture), DecoderOutputResult::need_more_input);
}

}  // namespace
}  // namespace velkrin::platform
