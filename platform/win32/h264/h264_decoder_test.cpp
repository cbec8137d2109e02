// Media Foundation's decoder against ffmpeg's decode of the same clip. The
// clip and the reference pictures are made on the build machine (ffmpeg
// does not run here); without them, or without a system decoder, the test
// is skipped and says why.
#include "platform/h264_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

namespace velkrin::platform {
namespace {

std::optional<std::vector<std::uint8_t>> read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

struct Unit {
  std::vector<std::uint8_t> bytes;
  bool key_frame = false;
};

// Splits an Annex-B stream at its start codes: parameter sets into the
// configuration, each slice into an access unit of its own (the clip has one
// slice per picture), other units dropped.
void split(const std::vector<std::uint8_t>& s, std::vector<std::uint8_t>& config, std::vector<Unit>& units) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i + 3 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  }
  static constexpr std::uint8_t kStart[] = {0, 0, 0, 1};
  for (std::size_t k = 0; k < starts.size(); ++k) {
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
    while (end > starts[k] && s[end - 1] == 0) --end;
    std::vector<std::uint8_t> nal(std::begin(kStart), std::end(kStart));
    nal.insert(nal.end(), s.begin() + static_cast<std::ptrdiff_t>(starts[k]), s.begin() + static_cast<std::ptrdiff_t>(end));
    const int type = s[starts[k]] & 0x1F;
    if (type == 7 || type == 8) {
      if (units.empty()) config.insert(config.end(), nal.begin(), nal.end());
    } else if (type == 1 || type == 5) {
      units.push_back({std::move(nal), type == 5});
    }
  }
}

TEST(H264Decoder, DecodesClipToTheSamePicturesAsFfmpeg) {
  const std::filesystem::path dir = VELKRIN_H264_TEST_DATA;
  auto stream = read_all(dir / "clip.h264");
  auto reference = read_all(dir / "clip.nv12");
  if (!stream || !reference) GTEST_SKIP() << "no test clip: ffmpeg was not found when the tests were built";
  auto decoder = create_h264_decoder();
  if (decoder == nullptr) GTEST_SKIP() << "this system has no H.264 decoder (Media Foundation)";

  const int width = 200, height = 120, frames = 24;
  const std::size_t frame_size = width * height * 3 / 2;
  ASSERT_EQ(reference->size(), frame_size * frames);
  std::vector<std::uint8_t> config;
  std::vector<Unit> units;
  split(*stream, config, units);
  ASSERT_EQ(units.size(), static_cast<std::size_t>(frames));
  ASSERT_FALSE(config.empty());

  auto format = decoder->select_nv12_output();
  ASSERT_TRUE(format);
  std::vector<std::vector<std::uint8_t>> pictures;
  // A decoder may hold a few pictures back (wine's does, low latency or
  // not) and this interface has no drain: the clip is played a second time
  // to push the last pictures of the first pass out.
  std::size_t held_back = 0;
  for (std::size_t n = 0; n < 2 * units.size() && pictures.size() < static_cast<std::size_t>(frames); ++n) {
    const std::size_t i = n % units.size();
    if (n == units.size()) held_back = units.size() - pictures.size();
    std::vector<std::uint8_t> input;
    if (units[i].key_frame) input = config;
    input.insert(input.end(), units[i].bytes.begin(), units[i].bytes.end());
    for (;;) {
      const auto in = decoder->process_input(input, units[i].key_frame, static_cast<std::int64_t>(n) * 333333);
      ASSERT_NE(in, DecoderInputResult::failed) << "unit " << i;
      bool accepted = in == DecoderInputResult::accepted;
      for (;;) {
        std::span<const std::uint8_t> picture;
        const auto r = decoder->process_output(picture);
        if (r == DecoderOutputResult::need_more_input) break;
        if (r == DecoderOutputResult::stream_change) {
          format = decoder->select_nv12_output();
          ASSERT_TRUE(format);
          continue;
        }
        ASSERT_EQ(r, DecoderOutputResult::picture);
        ASSERT_EQ(format->width, 200u);
        ASSERT_EQ(format->height, 120u);
        const std::uint32_t stride = format->stride == 0 ? format->width : format->stride;
        ASSERT_GE(stride, 200u);
        // The chroma plane (half as many rows) follows the luma plane,
        // which may be padded to more rows than the picture has.
        ASSERT_EQ(picture.size() % (stride * 3), 0u);
        const std::size_t chroma_start = picture.size() / 3 * 2;
        ASSERT_GE(chroma_start, std::size_t{stride} * height);
        std::vector<std::uint8_t> nv12(frame_size);
        for (int y = 0; y < height; ++y) {
          std::copy_n(picture.data() + y * stride, width, nv12.data() + y * width);
        }
        for (int y = 0; y < height / 2; ++y) {
          std::copy_n(picture.data() + chroma_start + y * stride, width, nv12.data() + (height + y) * width);
        }
        pictures.push_back(std::move(nv12));
      }
      if (accepted) break;
    }
  }
  RecordProperty("pictures_held_back", static_cast<int>(held_back));
  ASSERT_GE(pictures.size(), static_cast<std::size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    EXPECT_TRUE(std::equal(pictures[i].begin(), pictures[i].end(),
                           reference->begin() + static_cast<std::ptrdiff_t>(i * frame_size)))
        << "frame " << i;
  }
}

}  // namespace
}  // namespace velkrin::platform
