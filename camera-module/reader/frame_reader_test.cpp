#include "camera-module/reader/frame_reader.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>

#include "camera-module/reader/ring_test_support.h"
#include "platform/testing/shared_memory_probe.h"

namespace velkrin::camera_module {
namespace {

using namespace camera_shared;
using platform::DecoderInputResult;
using platform::DecoderOutputFormat;
using platform::DecoderOutputResult;
using testing_support::RingFixture;
using testing_support::wait_until;

// What the fake decoder saw and what it is told to answer; shared between
// the test and every decoder the reader creates.
struct DecoderScript {
  struct Input {
    std::vector<std::uint8_t> bytes;
    bool key;
    std::int64_t time;
  };
  std::mutex mu;
  int created = 0;
  std::vector<Input> inputs;
  int outputs_asked = 0;
  std::deque<DecoderInputResult> input_results;  // default: accepted
  DecoderOutputFormat format{8, 4, 16};
  bool stream_change = false;  // reported before the next picture

  template <class T>
  T with(const std::function<T(DecoderScript&)>& f) {
    std::lock_guard lock(mu);
    return f(*this);
  }
};

// Each accepted input becomes one picture whose every byte is the input's
// last byte, in the script's format.
class FakeDecoder final : public platform::H264Decoder {
 public:
  explicit FakeDecoder(std::shared_ptr<DecoderScript> s) : s_(std::move(s)) {}
  std::optional<DecoderOutputFormat> select_nv12_output() override {
    std::lock_guard lock(s_->mu);
    current_ = s_->format;
    return current_;
  }
  DecoderInputResult process_input(std::span<const std::uint8_t> au, bool key,
                                   std::int64_t time) override {
    std::lock_guard lock(s_->mu);
    s_->inputs.push_back({{au.begin(), au.end()}, key, time});
    DecoderInputResult r = DecoderInputResult::accepted;
    if (!s_->input_results.empty()) {
      r = s_->input_results.front();
      s_->input_results.pop_front();
    }
    if (r == DecoderInputResult::accepted) ready_.push_back(au.empty() ? 0 : au.back());
    return r;
  }
  DecoderOutputResult process_output(std::span<const std::uint8_t>& picture) override {
    std::lock_guard lock(s_->mu);
    ++s_->outputs_asked;
    if (ready_.empty()) return DecoderOutputResult::need_more_input;
    if (s_->stream_change) {
      s_->stream_change = false;
      return DecoderOutputResult::stream_change;
    }
    const std::uint32_t stride = current_.stride ? current_.stride : current_.width;
    buffer_.assign(static_cast<std::size_t>(stride) * current_.height * 3 / 2, ready_.front());
    ready_.pop_front();
    picture = buffer_;
    return DecoderOutputResult::picture;
  }

 private:
  std::shared_ptr<DecoderScript> s_;
  DecoderOutputFormat current_;
  std::deque<std::uint8_t> ready_;
  std::vector<std::uint8_t> buffer_;
};

class FrameReaderTest : public RingFixture {
 protected:
  void SetUp() override {
    RingFixture::SetUp();
    open();  // the section exists before the reader starts, as after an earlier run
  }

  FrameReader::Options options() {
    FrameReader::Options o;
    o.section_name = name();
    o.clock = [this] { return now_->load(); };
    o.make_decoder = [s = script_] {
      std::lock_guard lock(s->mu);
      ++s->created;
      return std::make_unique<FakeDecoder>(s);
    };
    return o;
  }

  void publish_config(std::vector<std::uint8_t> bytes, std::uint16_t rotation = 0,
                      std::uint8_t mirror = 0) {
    std::memcpy(header().config_bytes, bytes.data(), bytes.size());
    header().config_len = static_cast<std::uint32_t>(bytes.size());
    header().rotation = rotation;
    header().mirror = mirror;
    shared(header().config_seq).fetch_add(1);
  }

  // Returns once the reader thread has begun a new pass.
  void settle() {
    const std::uint64_t t = ++*now_;
    ASSERT_TRUE(wait_until([&] { return shared(header().reader_heartbeat).load() == t; }));
  }

  std::size_t inputs() { return script_->with<std::size_t>([](auto& s) { return s.inputs.size(); }); }
  int created() { return script_->with<int>([](auto& s) { return s.created; }); }
  DecoderScript::Input input(std::size_t i) {
    return script_->with<DecoderScript::Input>([i](auto& s) { return s.inputs.at(i); });
  }

  std::shared_ptr<std::atomic<std::uint64_t>> now_ = std::make_shared<std::atomic<std::uint64_t>>(100000);
  std::shared_ptr<DecoderScript> script_ = std::make_shared<DecoderScript>();
  const std::vector<std::uint8_t> config_{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE};
  const std::vector<std::uint8_t> key_{0, 0, 0, 1, 0x65, 0x88, 0x41};
  const std::vector<std::uint8_t> delta_{0, 0, 0, 1, 0x41, 0x9A, 0x42};
};

TEST_F(FrameReaderTest, KeyFramesCarryTheConfigurationAndPicturesReachTheStore) {
  publish_config(config_);
  FrameReader reader(options());
  reader.start_frame_reader();
  ASSERT_TRUE(wait_until([&] { return header().reader_count == 1 && created() == 1; }));
  EXPECT_EQ(header().keyframe_request, 1u);

  write(key_, true, 1000);
  write(delta_, false, 1033);
  ASSERT_TRUE(wait_until([&] { return inputs() == 2; }));
  auto k = input(0);
  std::vector<std::uint8_t> with_config = config_;
  with_config.insert(with_config.end(), key_.begin(), key_.end());
  EXPECT_EQ(k.bytes, with_config);
  EXPECT_TRUE(k.key);
  EXPECT_EQ(k.time, 10000);  // microseconds to 100 ns
  auto d = input(1);
  EXPECT_EQ(d.bytes, delta_);
  EXPECT_FALSE(d.key);
  EXPECT_EQ(d.time, 10330);

  ASSERT_TRUE(wait_until([&] { return reader.counters().pictures == 2; }));
  auto store = reader.frame_snapshot();
  EXPECT_EQ(store.width, 8u);
  EXPECT_EQ(store.height, 4u);
  EXPECT_EQ(store.pixels, std::vector<std::uint8_t>(8 * 4 * 3 / 2, 0x42));

  reader.stop_frame_reader();
  EXPECT_EQ(header().reader_count, 0u);
  EXPECT_EQ(reader.frame_snapshot().pixels, store.pixels);  // the picture stays
}

TEST_F(FrameReaderTest, BusyDecoderIsDrainedAndOfferedTheSameDataOnceMore) {
  publish_config(config_);
  FrameReader reader(options());
  reader.start_frame_reader();
  ASSERT_TRUE(wait_until([&] { return created() == 1 && header().reader_count == 1; }));
  settle();  // the pass that created the decoder has asked for its key frame
  header().keyframe_request = 0;

  script_->with<int>([](auto& s) {
    s.input_results = {DecoderInputResult::not_accepting, DecoderInputResult::accepted};
    return 0;
  });
  write(key_, true, 1);
  ASSERT_TRUE(wait_until([&] { return inputs() == 2; }));
  EXPECT_EQ(input(0).bytes, input(1).bytes);
  ASSERT_TRUE(wait_until([&] { return reader.counters().pictures == 1; }));
  EXPECT_EQ(header().keyframe_request, 0u);
  EXPECT_EQ(reader.counters().decode_failures, 0u);

  // Refused twice, or refused outright: the writer is asked for a key frame.
  struct Case {
    const char* what;
    std::deque<DecoderInputResult> results;
    std::size_t offers;
  };
  const Case cases[] = {
      {"still busy", {DecoderInputResult::not_accepting, DecoderInputResult::not_accepting}, 2},
      {"failed", {DecoderInputResult::failed}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = inputs();
    script_->with<int>([&](auto& s) {
      s.input_results = c.results;
      return 0;
    });
    write(delta_, false, 2);
    ASSERT_TRUE(wait_until([&] { return header().keyframe_request == 1; }));
    EXPECT_EQ(inputs(), before + c.offers);
    header().keyframe_request = 0;
  }
  EXPECT_EQ(reader.counters().decode_failures, 2u);
}

TEST_F(FrameReaderTest, StreamChangeRenegotiatesAndTheStoreTakesTheNewSize) {
  publish_config(config_);
  FrameReader reader(options());
  reader.start_frame_reader();
  ASSERT_TRUE(wait_until([&] { return created() == 1 && header().reader_count == 1; }));
  write(key_, true, 1);
  ASSERT_TRUE(wait_until([&] { return reader.counters().pictures == 1; }));
  EXPECT_EQ(reader.frame_snapshot().width, 8u);

  script_->with<int>([](auto& s) {
    s.format = {32, 16, 0};
    s.stream_change = true;
    return 0;
  });
  write(delta_, false, 2);
  ASSERT_TRUE(wait_until([&] { return reader.counters().pictures == 2; }));
  auto store = reader.frame_snapshot();
  EXPECT_EQ(store.width, 32u);
  EXPECT_EQ(store.height, 16u);
  EXPECT_EQ(store.pixels, std::vector<std::uint8_t>(32 * 16 * 3 / 2, 0x42));
}

// The writer publishes its configuration before the frames that need it. A
// reader that read the configuration just before that (here: held while it
// makes its decoder) must not feed those frames to the decoder without it.
TEST_F(FrameReaderTest, FramesWrittenAfterANewConfigurationAreDecodedWithIt) {
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto o = options();
  o.make_decoder = [inner = o.make_decoder, entered, release] {
    entered->store(true);
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return inner();
  };
  FrameReader reader(o);
  struct Release {  // lets the reader thread go even when an assertion ends the test early
    std::shared_ptr<std::atomic<bool>> flag;
    ~Release() { flag->store(true); }
  } guard{release};
  reader.start_frame_reader();
  ASSERT_TRUE(wait_until([&] { return entered->load(); }));  // read sequence 0: no configuration

  publish_config(config_);
  write(key_, true, 1);
  write(delta_, false, 2);
  release->store(true);

  ASSERT_TRUE(wait_until([&] { return reader.counters().pictures == 2; }));
  std::vector<std::uint8_t> with_config = config_;
  with_config.insert(with_config.end(), key_.begin(), key_.end());
  EXPECT_EQ(input(0).bytes, with_config);
  EXPECT_EQ(input(1).bytes, delta_);
  EXPECT_EQ(inputs(), 2u);
  EXPECT_EQ(created(), 2);  // the decoder made for the new configuration took both
}

// A media source stopped and started again must decode the running stream
// without waiting for the writer to publish its configuration anew.
TEST_F(FrameReaderTest, RestartedReaderDecodesWithoutANewConfiguration) {
  publish_config(config_);
  FrameReader reader(options());
  reader.start_frame_reader();
  ASSERT_TRUE(wait_until([&] { return created() == 1 && header().reader_count == 1; }));
  write(key_, true, 1);
  ASSERT_TRUE(wait_until([&] { return reader.counters().pictures == 1; }));
  reader.stop_frame_reader();

  reader.start_frame_reader();
  ASSERT_TRUE(wait_until([&] { return created() == 2 && header().reader_count == 1; }));
  EXPECT_EQ(header().config_seq, 1u);  // nothing new was published
  write(key_, true, 2);
  ASSERT_TRUE(wait_until([&] { return reader.counters().pictures == 2; }));
  auto again = input(inputs() - 1);
  EXPECT_EQ(std::vector<std::uint8_t>(again.bytes.begin(), again.bytes.begin() + 12), config_);
}

TEST_F(FrameReaderTest, HeartbeatDisplaySettingsAndDimmingFollowTheClock) {
  publish_config(config_, 270, 1);
  header().writer_tick = 97000;  // 3,000 ms before the clock
  FrameReader reader(options());
  reader.start_frame_reader();
  ASSERT_TRUE(wait_until([&] { return header().reader_heartbeat == 100000; }));
  ASSERT_TRUE(wait_until([&] {
    auto s = reader.display_settings();
    return s.rotation == 270 && s.mirror && !s.dim;
  }));
  *now_ = 100001;  // 3,001 ms
  ASSERT_TRUE(wait_until([&] { return reader.display_settings().dim; }));
  EXPECT_TRUE(wait_until([&] { return header().reader_heartbeat == 100001; }));
  header().writer_tick = 100001;
  ASSERT_TRUE(wait_until([&] { return !reader.display_settings().dim; }));
  header().paused = 1;
  ASSERT_TRUE(wait_until([&] { return reader.display_settings().dim; }));
}

// Started before anyone can have the section: it keeps trying, shows the
// dark background meanwhile, and attaches once the section can be made.
TEST_F(FrameReaderTest, ReaderRetriesUntilTheSectionCanBeHad) {
  section_.reset();
  (void)platform::remove_shared_memory(name());
  ASSERT_TRUE(platform::testing::plant_open_section(name(), 0));  // not safely ours: refused

  FrameReader reader(options());
  reader.start_frame_reader();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(created(), 0);
  std::vector<std::uint8_t> luma(64 * 36), chroma(64 * 18);
  reader.compose(luma.data(), 64, chroma.data(), 64, 64, 36);
  EXPECT_EQ(luma, std::vector<std::uint8_t>(64 * 36, 0x15));

  (void)platform::remove_shared_memory(name());
  ASSERT_TRUE(wait_until([&] { return created() == 1; }));
  open();
  EXPECT_EQ(header().reader_count, 1u);
  EXPECT_EQ(header().keyframe_request, 1u);
}

}  // namespace
}  // namespace velkrin::camera_module
