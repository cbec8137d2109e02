// The virtual camera end to end: the main program's writer in one process
// (vcam_feed), the camera module's frame reader with the real decoder in
// this one, joined only by the named section.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "camera-module/reader/frame_reader.h"
#include "camera-shared/section_layout.h"
#include "platform/shared_memory.h"
#include "tests/vcam/h264_clip.h"

extern char** environ;

namespace velkrin {
namespace {

using namespace camera_shared;
using camera_module::FrameReader;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// Wraps the real decoder; a test can hold the reader thread inside it.
class HoldableDecoder final : public platform::H264Decoder {
 public:
  HoldableDecoder(std::unique_ptr<platform::H264Decoder> inner, std::shared_ptr<std::atomic<bool>> hold)
      : inner_(std::move(inner)), hold_(std::move(hold)) {}
  std::optional<platform::DecoderOutputFormat> select_nv12_output() override {
    return inner_->select_nv12_output();
  }
  platform::DecoderInputResult process_input(std::span<const std::uint8_t> au, bool key,
                                             std::int64_t time) override {
    while (hold_->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return inner_->process_input(au, key, time);
  }
  platform::DecoderOutputResult process_output(std::span<const std::uint8_t>& picture) override {
    return inner_->process_output(picture);
  }

 private:
  std::unique_ptr<platform::H264Decoder> inner_;
  std::shared_ptr<std::atomic<bool>> hold_;
};

class Feed {
 public:
  explicit Feed(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Feed() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // The exit status, or -1 when it did not end in time.
  int wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

TEST(VirtualCameraTwoProcesses, WriterFeedsReaderAcrossLapsRestartAndOverrun) {
  vcam_testing::ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const auto clip_path = dir.path() / "clip.h264";
  const int width = 320, height = 240, frames = 30;
  ASSERT_TRUE(vcam_testing::make_clip(clip_path, width, height, frames, 10));
  auto reference = vcam_testing::reference_nv12(clip_path, dir.path() / "ref.nv12");
  ASSERT_TRUE(reference);
  const std::size_t frame_size = width * height * 3 / 2;
  ASSERT_EQ(reference->size(), frame_size * frames);
  const std::vector<std::uint8_t> last_frame(reference->end() - static_cast<std::ptrdiff_t>(frame_size),
                                             reference->end());

  const std::string section = "velkrin-vcam-e2e-" + std::to_string(::getpid());
  (void)platform::remove_shared_memory(section);
  const auto until = dir.path() / "enough";

  // The writer starts first: the section does not exist yet, and the writer
  // keeps retrying while it drops frames.
  Feed feed({VCAM_FEED_PATH, "--clip", clip_path.string(), "--section", section, "--pad", "150000",
             "--interval-us", "2000", "--rotation", "90", "--mirror", "1", "--until-file",
             until.string(), "--timeout-ms", "60000"});
  ASSERT_TRUE(feed.started());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto hold = std::make_shared<std::atomic<bool>>(false);
  FrameReader::Options options;
  options.section_name = section;
  options.make_decoder = [hold]() -> std::unique_ptr<platform::H264Decoder> {
    auto real = platform::create_h264_decoder();
    if (!real) return nullptr;
    return std::make_unique<HoldableDecoder>(std::move(real), hold);
  };
  FrameReader reader(options);
  reader.start_frame_reader();
  const auto& counters = reader.counters();
  ASSERT_TRUE(wait_until([&] { return counters.pictures >= 10; }, std::chrono::seconds(20)));
  EXPECT_EQ(reader.frame_snapshot().width, 320u);
  EXPECT_EQ(reader.frame_snapshot().height, 240u);

  auto watch = platform::SharedMemory::open_existing(section, kSectionSize);
  ASSERT_TRUE(watch);
  auto& header = *reinterpret_cast<VirtualCameraHeader*>(watch->data());
  auto write_pos = [&] { return shared(header.write_pos).load(); };

  // Stop and start the media source mid-stream: decoding resumes although
  // the writer publishes no new configuration.
  reader.stop_frame_reader();
  const auto seq = shared(header.config_seq).load();
  const auto before_restart = counters.pictures.load();
  reader.start_frame_reader();
  ASSERT_TRUE(wait_until([&] { return counters.pictures >= before_restart + 10; }, std::chrono::seconds(20)));
  EXPECT_EQ(shared(header.config_seq).load(), seq);

  // Keep reading while the writer laps the ring twice.
  ASSERT_TRUE(wait_until([&] { return write_pos() > 2 * kRingSize; }, std::chrono::seconds(20)));
  const auto lapped = counters.pictures.load();
  ASSERT_TRUE(wait_until([&] { return counters.pictures >= lapped + 10; }, std::chrono::seconds(20)));

  // Hold the reader inside the decoder while the writer laps it: it must
  // notice the overrun and resume at a key frame.
  const auto resyncs = counters.resyncs.load();
  hold->store(true);
  const auto held_at = write_pos();
  ASSERT_TRUE(wait_until([&] { return write_pos() > held_at + kRingSize; }, std::chrono::seconds(20)));
  hold->store(false);
  ASSERT_TRUE(wait_until([&] { return counters.resyncs > resyncs; }, std::chrono::seconds(10)));
  const auto after_overrun = counters.pictures.load();
  ASSERT_TRUE(wait_until([&] { return counters.pictures >= after_overrun + 10; }, std::chrono::seconds(20)));

  std::ofstream(until).put('x');
  ASSERT_EQ(feed.wait(std::chrono::seconds(30)), 0);
  EXPECT_GT(write_pos(), 3 * kRingSize);  // several laps
  EXPECT_EQ(shared(header.paused).load(), 1);
  EXPECT_EQ(shared(header.writer_tick).load(), 0u);

  // The reader catches up with the clean final run of the clip and shows
  // its last picture exactly as ffmpeg decodes it, dimmed as the stream ended.
  ASSERT_TRUE(wait_until([&] { return counters.position == write_pos(); }, std::chrono::seconds(10)));
  ASSERT_TRUE(wait_until([&] { return reader.frame_snapshot().pixels == last_frame; }, std::chrono::seconds(10)));
  const auto settings = reader.display_settings();
  EXPECT_EQ(settings.rotation, 90);
  EXPECT_TRUE(settings.mirror);
  EXPECT_TRUE(wait_until([&] { return reader.display_settings().dim; }, std::chrono::seconds(5)));
  EXPECT_EQ(counters.corrupt.load(), 0u);
  // The writer publishes its configuration before its first frame, and
  // the reader takes a configuration before any frame written after it: no
  // frame reaches a decoder without its parameter sets, however the two
  // processes are scheduled.
  EXPECT_EQ(counters.decode_failures.load(), 0u);
  EXPECT_EQ(shared(header.reader_count).load(), 1u);

  reader.stop_frame_reader();
  EXPECT_EQ(shared(header.reader_count).load(), 0u);
  (void)platform::remove_shared_memory(section);
}

}  // namespace
}  // namespace velkrin
