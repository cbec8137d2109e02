// Odd-sized pictures through the whole camera path in one process: the main
// program's writer, the camera module's frame reader with the real decoder,
// and the composition. ffmpeg's own decode of each clip is the reference.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "camera-module/reader/frame_reader.h"
#include "camera-writer/camera_writer.h"
#include "platform/shared_memory.h"
#include "tests/vcam/h264_clip.h"

namespace velkrin {
namespace {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// 4:2:0 H.264 cannot code an odd size; a phone's stream in 4:2:2 (odd
// height), 4:4:4 or monochrome can, and the decoder hands it over as NV12
// whose last chroma column and row cover a single pixel.
TEST(VirtualCameraOddPictures, DecodeAndComposeLikeFfmpeg) {
  struct Case {
    int width, height;
    const char* pix_fmt;
  };
  const Case cases[] = {{64, 63, "yuv422p"}, {63, 64, "yuv444p"}, {63, 63, "gray"}, {17, 9, "gray"}};
  const int frames = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << c.pix_fmt);
    vcam_testing::ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const auto clip_path = dir.path() / "clip.h264";
    ASSERT_TRUE(vcam_testing::make_clip(clip_path, c.width, c.height, frames, 2, "testsrc", c.pix_fmt));
    auto reference = vcam_testing::reference_nv12(clip_path, dir.path() / "ref.nv12");
    ASSERT_TRUE(reference);
    const std::size_t w = c.width, h = c.height;
    const std::size_t chroma_pitch = (w + 1) / 2 * 2;
    const std::size_t frame_size = w * h + chroma_pitch * ((h + 1) / 2);
    ASSERT_EQ(reference->size(), frame_size * frames);
    auto bytes = vcam_testing::read_all(clip_path);
    ASSERT_TRUE(bytes);
    const auto clip = vcam_testing::split_access_units(*bytes);
    ASSERT_EQ(clip.units.size(), static_cast<std::size_t>(frames));

    const std::string section = "velkrin-vcam-odd-" + std::to_string(::getpid());
    (void)platform::remove_shared_memory(section);
    camera_module::FrameReader::Options options;
    options.section_name = section;
    camera_module::FrameReader reader(options);
    reader.start_frame_reader();
    camera_writer::CameraWriter writer(camera_writer::CameraWriter::Options{section});
    writer.publish_config(clip.config, c.width, c.height, 0, 0);
    ASSERT_TRUE(wait_until([&] { return writer.live_reader_count() == 1; }, std::chrono::seconds(10)));

    const auto& counters = reader.counters();
    for (int i = 0; i < frames; ++i) {
      writer.write_frame(clip.units[i].bytes, clip.units[i].key_frame, 33333u * i);
      ASSERT_TRUE(wait_until([&] { return counters.pictures == static_cast<std::uint64_t>(i + 1); },
                             std::chrono::seconds(10)))
          << "frame " << i;
      const auto store = reader.frame_snapshot();
      EXPECT_EQ(store.width, w);
      EXPECT_EQ(store.height, h);
      const auto* want = reference->data() + i * frame_size;
      EXPECT_TRUE(std::equal(store.pixels.begin(), store.pixels.end(), want, want + frame_size))
          << "frame " << i;
    }
    EXPECT_EQ(counters.decode_failures.load(), 0u);

    // Twice the size: every source pixel becomes 2 × 2, so the output's
    // last chroma pairs come from the picture's last chroma column and row.
    const std::size_t W = 2 * w, H = 2 * h;
    std::vector<std::uint8_t> luma(W * H), chroma(W * (H / 2));
    reader.compose(luma.data(), static_cast<std::int32_t>(W), chroma.data(),
                   static_cast<std::int32_t>(W), static_cast<std::uint32_t>(W),
                   static_cast<std::uint32_t>(H));
    const auto* last = reference->data() + (frames - 1) * frame_size;
    const auto* last_chroma = last + w * h;
    for (std::size_t r = 0; r < H; ++r)
      for (std::size_t col = 0; col < W; ++col)
        ASSERT_EQ(luma[r * W + col], last[(r / 2) * w + col / 2]) << "luma " << r << "," << col;
    for (std::size_t k = 0; k < H / 2; ++k)
      for (std::size_t q = 0; q < W / 2; ++q) {
        const auto* pair = last_chroma + (k / 2) * chroma_pitch + (q / 2) * 2;
        ASSERT_EQ(chroma[k * W + 2 * q], pair[0]) << "U " << k << "," << q;
        ASSERT_EQ(chroma[k * W + 2 * q + 1], pair[1]) << "V " << k << "," << q;
      }

    writer.finish_camera_stream();
    reader.stop_frame_reader();
    (void)platform::remove_shared_memory(section);
  }
}

}  // namespace
}  // namespace velkrin
