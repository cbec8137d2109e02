// The media source, its stream, the activator and the class object, driven
// as the camera service drives them, with a hand-turned system clock.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "camera-module/source/activator.h"
#include "camera-module/source/media_source.h"
#include "platform/process.h"
#include "platform/shared_memory.h"

namespace velkrin::camera_module {
namespace {

namespace media = platform::media;
namespace hr = platform::media::hr;
using media::EventType;

// An allocator whose buffers are plain or 2D with a chosen pitch, filled
// with a marker byte so a test sees what composition wrote and what it left.
class TestAllocator final : public media::SampleAllocator {
 public:
  // extra_pitch is added to the picture width to give the row pitch of a 2D buffer. It may be
  // negative, which makes rows too narrow for the picture; plain buffers ignore it.
  TestAllocator(media::BufferKind kind, std::int32_t extra_pitch) : kind_(kind), extra_pitch_(extra_pitch) {}
  // Records what the stream asked for so that tests can compare it. The frame size arrives as one
  // 64-bit value, width in the upper half and height in the lower: for 1280x720 the shift by 32
  // leaves 1280 and the cast to 32 bits leaves 720.
  media::Hresult initialize(std::uint32_t initial, std::uint32_t max, const media::Attributes*,
                            const media::MediaType& type) override {
    // A refusal returns before the recorded size or the initialized flag changes. The flag is not
    // cleared here, so later calls are refused as well until a test resets it.
    if (refuse_next) return hr::e_invalidarg;
    std::uint64_t size = 0;
    if (auto r = type.get_uint64(media::keys::mt_frame_size, &size); media::failed(r)) return r;
    width = static_cast<std::uint32_t>(size >> 32);
    height = static_cast<std::uint32_t>(size);
    initial_samples = initial;
    max_samples = max;
    initialized = true;
    return hr::ok;
  }
  media::Hresult uninitialize() override {
    initialized = false;
    return hr::ok;
  }
  // Hands out a new sample with one marked buffer at the size of the last successful initialize,
  // and counts it. A call before initialize is refused and not counted.
  media::Hresult allocate_sample(std::shared_ptr<media::Sample>* sample) override {
    if (!initialized) return hr::mf_e_not_initialized;
    ++allocated;
    auto s = std::make_shared<media::Sample>();
    std::shared_ptr<media::MediaBuffer> b;
    if (kind_ == media::BufferKind::two_d) {
      // With width 1280 and an extra pitch of 128, rows start 1408 bytes apart, and the last 128
      // bytes of a row are padding.
      b = media::make_2d_buffer(width, height, static_cast<std::int32_t>(width) + extra_pitch_);
    } else {
      // NV12 takes one luma byte per pixel plus half as much chroma: 1920 * 1080 * 3 / 2 is
      // 3,110,400 bytes.
      b = media::make_memory_buffer(width * height * 3 / 2);
    }
    std::uint8_t* data = nullptr;
    std::uint32_t max_len = 0;
    b->lock(&data, &max_len, nullptr);
    // The fill runs over the whole locked length, row padding included. 0xEE differs from the dark
    // picture's 0x15, 0x86 and 0x7E, so a byte that composition skipped can be told from one it
    // wrote.
    std::fill(data, data + max_len, std::uint8_t{0xEE});
    b->unlock();
    s->add_buffer(b);
    *sample = s;
    return hr::ok;
  }

  std::uint32_t width = 0, height = 0, initial_samples = 0, max_samples = 0;
  bool initialized = false;
  bool refuse_next = false;
  int allocated = 0;

 private:
  media::BufferKind kind_;
  std::int32_t extra_pitch_;
};

// Carries no data: a test recognises its token by pointer identity when it comes back on a sample.
class Token final : public media::Unknown {};

// Gives a test its own shared memory name and a clock that moves when the test sets it. The
// helpers build an initialised source, start it through a cloned descriptor and empty the event
// queues without waiting.
class MediaSourceTest : public ::testing::Test {
 protected:
  // The process id keeps parallel runs apart and the test name keeps tests within one run apart.
  // Removing the name first clears what an earlier run with the same id may have left behind.
  void SetUp() override {
    section_ = "velkrin-vcam-source-" + std::to_string(platform::current_process_id()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    (void)platform::remove_shared_memory(section_);
  }
  void TearDown() override { (void)platform::remove_shared_memory(section_); }

  // The clock captures the fixture by pointer, so a source made from these options must not be
  // used once the fixture is gone.
  MediaSource::Options options() {
    MediaSource::Options o;
    o.reader.section_name = section_;
    o.stream.clock = [this] { return now.load(); };
    return o;
  }

  // The source is put into a shared_ptr before init because init hands the stream a weak pointer
  // to it, which would be empty otherwise.
  std::shared_ptr<MediaSource> make_source() {
    auto s = std::make_shared<MediaSource>(options());
    EXPECT_EQ(s->init_media_source(), hr::ok);
    return s;
  }

  // Takes events until get returns something other than ok. An empty queue and a queue that was
  // shut down therefore both give an empty list; tests that care about the difference check the
  // code directly.
  static std::vector<media::MediaEvent> drain(const std::function<media::Hresult(media::MediaEvent*)>& get) {
    std::vector<media::MediaEvent> out;
    media::MediaEvent e;
    while (get(&e) == hr::ok) out.push_back(e);
    return out;
  }
  // Passing true for no_wait lets the loop end on an empty queue instead of blocking. Events are
  // taken out as they are read, so a later call sees what was queued since this one.
  static std::vector<media::MediaEvent> source_events(MediaSource& s) {
    return drain([&](media::MediaEvent* e) { return s.get_event(true, e); });
  }
  static std::vector<media::MediaEvent> stream_events(MediaStream& s) {
    return drain([&](media::MediaEvent* e) { return s.get_event(true, e); });
  }
  static std::vector<EventType> types(const std::vector<media::MediaEvent>& events) {
    std::vector<EventType> t;
    for (const auto& e : events) t.push_back(e.type);
    return t;
  }

  // Starts with whatever type is current on a new clone, which is 1280x720 unless changed. The
  // position holds no value, but its address has to be given: start() refuses a null pointer.
  media::Hresult start(MediaSource& s, const media::Guid* format = nullptr) {
    std::shared_ptr<media::PresentationDescriptor> pd;
    EXPECT_EQ(s.create_presentation_descriptor(&pd), hr::ok);
    const media::EventValue position = std::monostate{};
    return s.start(pd.get(), format, &position);
  }

  std::string section_;
  // Atomic because the source calls the clock through a callback, and a test changes the value
  // between calls.
  std::atomic<std::int64_t> now{1'000'000};
};

// Goes through start, start again, stop and start, reading both queues after the first three
// steps. The clock is set to a different value before each of those, so a time in an event shows
// which step produced it.
TEST_F(MediaSourceTest, StartAnnouncesTheStreamOnceThenUpdatesItAndStopJoinsTheReader) {
  auto source = make_source();
  auto stream = source->stream_for_tests();

  now = 5'000;
  ASSERT_EQ(start(*source), hr::ok);
  auto events = source_events(*source);
  // The order counts as well as the content: the stream is announced ahead of source_started, and
  // its own stream_started goes to the stream's queue, not this one.
  ASSERT_EQ(types(events), (std::vector{EventType::new_stream, EventType::source_started}));
  EXPECT_EQ(std::get<std::shared_ptr<media::Unknown>>(events[0].value), stream);
  EXPECT_EQ(std::get<std::int64_t>(events[1].value), 5'000);
  auto stream_started = stream_events(*stream);
  ASSERT_EQ(types(stream_started), std::vector{EventType::stream_started});
  EXPECT_EQ(std::get<std::int64_t>(stream_started[0].value), 5'000);
  EXPECT_TRUE(source->reader().running());

  // Started again with no stop in between. The stream queues one more stream_started and no
  // stream_stopped.
  now = 7'000;
  ASSERT_EQ(start(*source), hr::ok);
  EXPECT_EQ(types(source_events(*source)), (std::vector{EventType::updated_stream, EventType::source_started}));
  EXPECT_EQ(types(stream_events(*stream)), std::vector{EventType::stream_started});

  now = 9'000;
  ASSERT_EQ(source->stop(), hr::ok);
  EXPECT_FALSE(source->reader().running());
  auto stopped = source_events(*source);
  ASSERT_EQ(types(stopped), std::vector{EventType::source_stopped});
  EXPECT_EQ(std::get<std::int64_t>(stopped[0].value), 9'000);
  auto stream_stopped = stream_events(*stream);
  ASSERT_EQ(types(stream_stopped), std::vector{EventType::stream_stopped});
  // Unlike source_stopped, which carries the clock's time, the stream's stop event has an empty
  // value.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(stream_stopped[0].value));
  // A stopped stream is still alive, so the refusal is mf_e_invalidrequest and not mf_e_shutdown.
  EXPECT_EQ(stream->request_sample(nullptr), hr::mf_e_invalidrequest);

  // Started again after a stop: still an update, not a new stream.
  ASSERT_EQ(start(*source), hr::ok);
  EXPECT_EQ(types(source_events(*source)), (std::vector{EventType::updated_stream, EventType::source_started}));
  EXPECT_EQ(source->shutdown(), hr::ok);
}

// Runs a table of calls with one wrong argument or in the wrong state, and looks at both queues
// after each case, so a stray event is reported against the call that made it.
TEST_F(MediaSourceTest, RefusedCallsQueueNothing) {
  auto source = make_source();
  auto stream = source->stream_for_tests();
  std::shared_ptr<media::PresentationDescriptor> pd;
  ASSERT_EQ(source->create_presentation_descriptor(&pd), hr::ok);
  const media::EventValue position = std::int64_t{0};
  const media::Guid other_format{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  std::shared_ptr<media::Attributes> attrs;
  // Both start at 9, so the zeros expected further down prove that the successful call wrote them.
  std::uint32_t in_id = 9, usage = 9;

  struct Case {
    const char* what;
    std::function<media::Hresult()> call;
    media::Hresult expected;
  };
  // The calls are lambdas over shared locals, and the stream is not started while they run. That
  // is why a sample request belongs in this table: before start it is an invalid request.
  const std::vector<Case> cases{
      {"time format", [&] { return source->start(pd.get(), &other_format, &position); },
       hr::mf_e_unsupported_time_format},
      {"no descriptor", [&] { return source->start(nullptr, nullptr, &position); }, hr::e_invalidarg},
      {"no position", [&] { return source->start(pd.get(), nullptr, nullptr); }, hr::e_invalidarg},
      {"request before start", [&] { return stream->request_sample(nullptr); }, hr::mf_e_invalidrequest},
      {"pause", [&] { return source->pause(); }, hr::mf_e_invalid_state_transition},
      {"stream attributes 1", [&] { return source->get_stream_attributes(1, &attrs); },
       hr::mf_e_invalidstreamnumber},
      {"stream attributes null", [&] { return source->get_stream_attributes(0, nullptr); }, hr::e_pointer},
      {"allocator for stream 1", [&] { return source->set_default_allocator(1, nullptr); },
       hr::mf_e_invalidstreamnumber},
      {"usage for stream 1", [&] { return source->get_allocator_usage(1, &in_id, &usage); },
       hr::mf_e_invalidstreamnumber},
      {"usage null", [&] { return source->get_allocator_usage(0, nullptr, &usage); }, hr::e_pointer},
      {"characteristics null", [&] { return source->get_characteristics(nullptr); }, hr::e_pointer},
      {"get service", [&] { return source->get_service(); }, hr::mf_e_unsupported_service},
      {"source ks property", [&] { return source->ks_property(); }, hr::set_not_found},
      {"stream ks event", [&] { return stream->ks_event(); }, hr::set_not_found},
      {"stream state null", [&] { return stream->get_stream_state(nullptr); }, hr::e_pointer},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), c.expected) << c.what;
    EXPECT_TRUE(source_events(*source).empty()) << c.what;
    EXPECT_TRUE(stream_events(*stream).empty()) << c.what;
  }
  EXPECT_FALSE(source->reader().running());

  // The same call with good arguments, to show that the refusals above came from the arguments and
  // left the source usable.
  ASSERT_EQ(source->get_allocator_usage(0, &in_id, &usage), hr::ok);
  EXPECT_EQ(in_id, 0u);
  EXPECT_EQ(usage, kUsesProvidedAllocator);
  std::uint32_t characteristics = 0;
  ASSERT_EQ(source->get_characteristics(&characteristics), hr::ok);
  EXPECT_EQ(characteristics, 1u);

  // Pause leaves a started source started.
  ASSERT_EQ(start(*source), hr::ok);
  EXPECT_EQ(source->pause(), hr::mf_e_invalid_state_transition);
  // Had pause changed the stream's state, this request would be refused, since a paused stream
  // answers mf_e_invalidrequest.
  EXPECT_EQ(stream->request_sample(nullptr), hr::ok);
  EXPECT_TRUE(source->reader().running());
  source->shutdown();
}

// Shuts down a running source and then calls both source and stream with good arguments. The
// stream pointer is taken beforehand because the source gives up its own on shutdown.
TEST_F(MediaSourceTest, AfterShutdownEveryCallAnswersShutdown) {
  auto source = make_source();
  auto stream = source->stream_for_tests();
  ASSERT_EQ(start(*source), hr::ok);
  ASSERT_EQ(source->shutdown(), hr::ok);
  EXPECT_FALSE(source->reader().running());

  std::shared_ptr<media::PresentationDescriptor> pd;
  std::shared_ptr<media::Attributes> attrs;
  std::shared_ptr<media::StreamDescriptor> sd;
  std::shared_ptr<MediaSource> owner;
  media::MediaEvent event;
  const media::EventValue position = std::monostate{};
  // A shut down source hands out no descriptor, so one is built by hand. With a null one, start()
  // would answer e_invalidarg before it looked at the state.
  auto fresh = std::make_shared<media::PresentationDescriptor>(
      std::vector{make_camera_stream_descriptor()});
  // The two get_event calls pass false and would wait on a live, empty queue; here they have to
  // return at once. The output pointers are valid for the same reason as the descriptor: null
  // checks come first and would hide the shutdown answer.
  const std::vector<std::pair<const char*, std::function<media::Hresult()>>> calls{
      {"shutdown", [&] { return source->shutdown(); }},
      {"start", [&] { return source->start(fresh.get(), nullptr, &position); }},
      {"stop", [&] { return source->stop(); }},
      {"get event", [&] { return source->get_event(false, &event); }},
      {"queue event", [&] { return source->queue_event(EventType::source_started, hr::ok, {}); }},
      {"descriptor", [&] { return source->create_presentation_descriptor(&pd); }},
      {"source attributes", [&] { return source->get_source_attributes(&attrs); }},
      {"stream attributes", [&] { return source->get_stream_attributes(0, &attrs); }},
      {"default allocator", [&] { return source->set_default_allocator(0, nullptr); }},
      {"stream request", [&] { return stream->request_sample(nullptr); }},
      {"stream event", [&] { return stream->get_event(false, &event); }},
      {"stream queue event", [&] { return stream->queue_event(EventType::media_sample, hr::ok, {}); }},
      {"stream descriptor", [&] { return stream->get_stream_descriptor(&sd); }},
      {"stream source", [&] { return stream->get_media_source(&owner); }},
      {"stream stop", [&] { return stream->set_stream_state(StreamState::stopped); }},
  };
  for (const auto& [what, call] : calls) EXPECT_EQ(call(), hr::mf_e_shutdown) << what;
}

// Reads the stream's attributes the way a client does and compares the offered formats with a
// table, order included, because other tests pick a type by its index.
TEST_F(MediaSourceTest, StreamOffersThreeNv12TypesAndItsDeviceAttributes) {
  auto source = make_source();
  std::shared_ptr<media::Attributes> attrs;
  ASSERT_EQ(source->get_stream_attributes(0, &attrs), hr::ok);
  // get_stream_attributes returns the stream descriptor through its attribute interface, so the
  // cast gets back to the media types behind it.
  auto sd = std::dynamic_pointer_cast<media::StreamDescriptor>(attrs);
  ASSERT_TRUE(sd);
  EXPECT_EQ(sd->stream_id(), 0u);

  struct Expected {
    std::uint32_t w, h, size;
  };
  // The sizes are width * height * 3 / 2: 1280 * 720 is 921,600 and half as much again gives
  // 1,382,400.
  const Expected table[] = {{1280, 720, 1'382'400}, {1920, 1080, 3'110'400}, {640, 360, 345'600}};
  ASSERT_EQ(sd->handler()->type_count(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    std::shared_ptr<media::MediaType> t;
    ASSERT_EQ(sd->handler()->get_type_by_index(i, &t), hr::ok);
    media::Guid g;
    std::uint32_t u = 0;
    std::uint64_t v = 0;
    ASSERT_EQ(t->get_guid(media::keys::mt_major_type, &g), hr::ok);
    EXPECT_EQ(g, media::values::media_type_video);
    ASSERT_EQ(t->get_guid(media::keys::mt_subtype, &g), hr::ok);
    // The code is stored low byte first: 4E 56 31 32 are the letters N, V, 1, 2.
    EXPECT_EQ(g.data1, 0x3231564Eu) << "NV12 four-character code";
    ASSERT_EQ(t->get_uint64(media::keys::mt_frame_size, &v), hr::ok);
    // Size, frame rate and aspect ratio pack two 32-bit numbers into one value, the first in the
    // upper half. The rate of 30 over 1 is checked as 30 << 32 | 1.
    EXPECT_EQ(v, (std::uint64_t{table[i].w} << 32) | table[i].h);
    ASSERT_EQ(t->get_uint64(media::keys::mt_frame_rate, &v), hr::ok);
    EXPECT_EQ(v, (std::uint64_t{30} << 32) | 1);
    ASSERT_EQ(t->get_uint64(media::keys::mt_pixel_aspect_ratio, &v), hr::ok);
    EXPECT_EQ(v, (std::uint64_t{1} << 32) | 1);
    ASSERT_EQ(t->get_uint32(media::keys::mt_interlace_mode, &u), hr::ok);
    EXPECT_EQ(u, 2u);
    ASSERT_EQ(t->get_uint32(media::keys::mt_all_samples_independent, &u), hr::ok);
    EXPECT_EQ(u, 1u);
    ASSERT_EQ(t->get_uint32(media::keys::mt_default_stride, &u), hr::ok);
    // The stride counts bytes, which equals the width because NV12 luma takes one byte per pixel.
    EXPECT_EQ(u, table[i].w);
    ASSERT_EQ(t->get_uint32(media::keys::mt_sample_size, &u), hr::ok);
    EXPECT_EQ(u, table[i].size);
  }
  std::shared_ptr<media::MediaType> current, first;
  ASSERT_EQ(sd->handler()->get_current_type(&current), hr::ok);
  sd->handler()->get_type_by_index(0, &first);
  // Compares pointers, not contents: a client that chooses nothing gets the very object at index
  // 0.
  EXPECT_EQ(current, first);

  media::Guid category;
  // Starts at 9 so that a stream id of 0 must have been written by the call.
  std::uint32_t u = 9;
  ASSERT_EQ(sd->get_guid(media::keys::devicestream_stream_category, &category), hr::ok);
  EXPECT_EQ(category, media::values::pin_video_capture);
  ASSERT_EQ(sd->get_uint32(media::keys::devicestream_stream_id, &u), hr::ok);
  EXPECT_EQ(u, 0u);
  ASSERT_EQ(sd->get_uint32(media::keys::devicestream_frameserver_shared, &u), hr::ok);
  EXPECT_EQ(u, 1u);
  ASSERT_EQ(sd->get_uint32(media::keys::devicestream_framesource_types, &u), hr::ok);
  EXPECT_EQ(u, 1u);
  source->shutdown();
}

// Samples: the clock's time, one frame's duration, the token when given,
// the size of the latest start, and a dark picture before the first frame,
// laid out by the buffer's own pitch or by the width.
TEST_F(MediaSourceTest, SamplesFollowTheStartTypeTheClockAndTheBufferLayout) {
  struct Case {
    const char* what;
    media::BufferKind kind;
    std::int32_t extra_pitch;
    std::uint32_t type_index;
    std::uint32_t w, h;
  };
  // The three offered types are all used, with both buffer kinds. Type index 2 appears in both
  // layouts, so 640x360 is checked with a pitch of 704 and with tightly packed rows.
  const Case cases[] = {
      {"2D, padded rows, 1280x720", media::BufferKind::two_d, 128, 0, 1280, 720},
      {"2D, padded rows, 640x360", media::BufferKind::two_d, 64, 2, 640, 360},
      {"plain, 1920x1080", media::BufferKind::plain, 0, 1, 1920, 1080},
      {"plain, 640x360", media::BufferKind::plain, 0, 2, 640, 360},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto source = make_source();
    auto stream = source->stream_for_tests();
    auto allocator = std::make_shared<TestAllocator>(c.kind, c.extra_pitch);
    // Given before start because start is when the stream initialises its allocator, as the
    // recorded values below show.
    ASSERT_EQ(source->set_default_allocator(0, allocator), hr::ok);

    std::shared_ptr<media::PresentationDescriptor> pd;
    ASSERT_EQ(source->create_presentation_descriptor(&pd), hr::ok);
    bool selected = false;
    std::shared_ptr<media::StreamDescriptor> sd;
    ASSERT_EQ(pd->get_stream_by_index(0, &selected, &sd), hr::ok);
    EXPECT_TRUE(selected);
    std::shared_ptr<media::MediaType> type;
    ASSERT_EQ(sd->handler()->get_type_by_index(c.type_index, &type), hr::ok);
    // The type is chosen on the clone's handler, and the clone is what goes to start(). Without
    // this the source would run at 1280x720.
    ASSERT_EQ(sd->handler()->set_current_type(type), hr::ok);
    const media::EventValue position = std::monostate{};
    ASSERT_EQ(source->start(pd.get(), nullptr, &position), hr::ok);
    EXPECT_EQ(allocator->initial_samples, 2u);
    EXPECT_EQ(allocator->max_samples, 10u);
    EXPECT_EQ(allocator->width, c.w);
    EXPECT_EQ(allocator->height, c.h);
    // Discards stream_started so that the next read holds the samples alone.
    stream_events(*stream);

    auto token = std::make_shared<Token>();
    // The clock moves between the two requests, so a sample stamped with the start time or with
    // the other request's time would fail.
    now = 123'456'789;
    ASSERT_EQ(stream->request_sample(token), hr::ok);
    now = 223'456'789;
    ASSERT_EQ(stream->request_sample(nullptr), hr::ok);
    EXPECT_EQ(allocator->allocated, 2);

    auto events = stream_events(*stream);
    ASSERT_EQ(types(events), (std::vector{EventType::media_sample, EventType::media_sample}));
    for (int i = 0; i < 2; ++i) {
      // The event carries the sample as a plain Unknown pointer, so it is cast back before use.
      auto sample = std::dynamic_pointer_cast<media::Sample>(std::get<std::shared_ptr<media::Unknown>>(events[i].value));
      ASSERT_TRUE(sample);
      EXPECT_EQ(sample->time(), i == 0 ? 123'456'789 : 223'456'789);
      // Media Foundation counts time in units of 100 ns: 10,000,000 / 30 is 333,333 with the
      // fraction dropped.
      EXPECT_EQ(sample->duration(), 333'333);
      std::shared_ptr<media::Unknown> got;
      if (i == 0) {
        ASSERT_EQ(sample->get_unknown(media::keys::sample_token, &got), hr::ok);
        EXPECT_EQ(got, token);
      } else {
        // The first request did carry a token, so this also shows that it is not kept over to the
        // next sample.
        EXPECT_EQ(sample->get_unknown(media::keys::sample_token, &got), hr::mf_e_attributenotfound);
      }
      std::shared_ptr<media::MediaBuffer> buffer;
      ASSERT_EQ(sample->get_buffer_by_index(0, &buffer), hr::ok);
      std::uint8_t* data = nullptr;
      std::uint32_t max_len = 0, cur_len = 0;
      buffer->lock(&data, &max_len, &cur_len);
      // The distance between row starts: 1280 + 128 is 1408 for the first case, and simply the
      // width for plain buffers.
      const std::uint32_t pitch = c.w + static_cast<std::uint32_t>(c.extra_pitch);
      if (c.kind == media::BufferKind::plain) {
        EXPECT_EQ(cur_len, c.w * c.h * 3 / 2);
      } else {
        EXPECT_EQ(cur_len, max_len) << "a 2D buffer's length is left as it was";
      }
      // Dark picture: luma 0x15 in every row's first width bytes, the row
      // padding untouched; chroma 0x86/0x7E from height × pitch on.
      for (std::uint32_t row : {0u, c.h / 2, c.h - 1}) {
        EXPECT_EQ(data[row * pitch], 0x15) << row;
        // Byte w - 1 is the last picture byte of the row and byte w, checked next, is the first of
        // the padding. The pair catches a row written one byte short or one byte long.
        EXPECT_EQ(data[row * pitch + c.w - 1], 0x15) << row;
        if (c.extra_pitch) {
          EXPECT_EQ(data[row * pitch + c.w], 0xEE) << row;
        }
      }
      // Chroma begins after h full rows, padding included: 720 * 1408 puts it at byte 1,013,760 in
      // the first case. Using the width instead of the pitch would land inside the luma rows.
      const std::uint8_t* chroma = data + std::size_t{c.h} * pitch;
      // Chroma has half as many rows as luma, so for a height of 720 the last one is row 359.
      for (std::uint32_t row : {0u, c.h / 2 - 1}) {
        EXPECT_EQ(chroma[row * pitch], 0x86);
        EXPECT_EQ(chroma[row * pitch + 1], 0x7E);
        // Chroma bytes come in pairs and the widths are even, so the last byte of a row is the
        // second of its pair.
        EXPECT_EQ(chroma[row * pitch + c.w - 1], 0x7E);
        if (c.extra_pitch) {
          EXPECT_EQ(chroma[row * pitch + c.w], 0xEE);
        }
      }
      buffer->unlock();
    }

    // Paused is stored but only running answers requests.
    ASSERT_EQ(stream->set_stream_state(StreamState::paused), hr::ok);
    EXPECT_EQ(stream->request_sample(nullptr), hr::mf_e_invalidrequest);
    EXPECT_TRUE(stream_events(*stream).empty());
    // Back to running first, so that the next refusal comes from the missing allocator and not
    // from the paused state.
    ASSERT_EQ(stream->set_stream_state(StreamState::running), hr::ok);
    // The allocator taken away: nothing to allocate from.
    ASSERT_EQ(source->set_default_allocator(0, nullptr), hr::ok);
    EXPECT_EQ(stream->request_sample(nullptr), hr::mf_e_not_initialized);
    ASSERT_EQ(stream->set_stream_state(StreamState::stopped), hr::ok);
    EXPECT_EQ(types(stream_events(*stream)), std::vector{EventType::stream_stopped});
    source->shutdown();
  }
}

// Samples are only ever composed at the size their buffers were made for.
TEST_F(MediaSourceTest, ASizeTheAllocatorRefusedOrABufferTooSmallIsNeverWritten) {
  // Has two parts: an allocator that refuses a new size on restart, and one that accepts the size
  // but delivers buffers whose rows are too short.
  auto source = make_source();
  auto stream = source->stream_for_tests();
  auto allocator = std::make_shared<TestAllocator>(media::BufferKind::two_d, 0);
  ASSERT_EQ(source->set_default_allocator(0, allocator), hr::ok);
  std::shared_ptr<media::PresentationDescriptor> pd;
  ASSERT_EQ(source->create_presentation_descriptor(&pd), hr::ok);
  bool selected = false;
  std::shared_ptr<media::StreamDescriptor> sd;
  ASSERT_EQ(pd->get_stream_by_index(0, &selected, &sd), hr::ok);
  std::shared_ptr<media::MediaType> small, large;
  // Index 2 is 640x360 and index 1 is 1920x1080, so the restart asks for a larger picture than the
  // first allocation was made for.
  sd->handler()->get_type_by_index(2, &small);
  sd->handler()->get_type_by_index(1, &large);
  const media::EventValue position = std::monostate{};
  sd->handler()->set_current_type(small);
  ASSERT_EQ(source->start(pd.get(), nullptr, &position), hr::ok);
  ASSERT_EQ(stream->request_sample(nullptr), hr::ok);

  allocator->refuse_next = true;
  sd->handler()->set_current_type(large);
  EXPECT_EQ(source->start(pd.get(), nullptr, &position), hr::e_invalidarg);
  // A failed start must leave the old size in place. Had it moved to 1920x1080, a later request
  // would compose the larger picture into buffers made for 640x360.
  EXPECT_EQ(stream->output_size(), (std::pair<std::uint32_t, std::uint32_t>{640, 360}));
  // The request worked before the restart, so the failed start also took the stream out of
  // running.
  EXPECT_EQ(stream->request_sample(nullptr), hr::mf_e_invalidrequest);

  // Buffers whose rows are narrower than the picture.
  auto narrow = std::make_shared<TestAllocator>(media::BufferKind::two_d, -64);
  ASSERT_EQ(source->set_default_allocator(0, narrow), hr::ok);
  // The descriptor still holds the large type. The start succeeds because this allocator accepts
  // the size; its rows of 1920 - 64 = 1856 bytes show up when a buffer is filled.
  ASSERT_EQ(source->start(pd.get(), nullptr, &position), hr::ok);
  stream_events(*stream);
  EXPECT_EQ(stream->request_sample(nullptr), hr::e_invalidarg);
  // The sample that couldn't be composed is dropped, not sent half filled.
  EXPECT_TRUE(stream_events(*stream).empty());
  source->shutdown();
}

// No set_default_allocator call is made here, so the stream has to provide one itself. The check
// is that a request then succeeds and delivers a 2D buffer.
TEST_F(MediaSourceTest, WithoutAnAllocatorTheStreamMakesOneAtStart) {
  auto source = make_source();
  auto stream = source->stream_for_tests();
  ASSERT_EQ(start(*source), hr::ok);
  stream_events(*stream);
  ASSERT_EQ(stream->request_sample(nullptr), hr::ok);
  auto events = stream_events(*stream);
  ASSERT_EQ(events.size(), 1u);
  auto sample = std::dynamic_pointer_cast<media::Sample>(std::get<std::shared_ptr<media::Unknown>>(events[0].value));
  std::shared_ptr<media::MediaBuffer> buffer;
  ASSERT_EQ(sample->get_buffer_by_index(0, &buffer), hr::ok);
  EXPECT_NE(buffer->as_2d(), nullptr);
  source->shutdown();
}

// Asks the three objects for the same interfaces and compares with one table, so an interface
// offered by the wrong object fails just like a missing one.
TEST_F(MediaSourceTest, InterfacesOfferedByEachObject) {
  auto source = make_source();
  auto stream = source->stream_for_tests();
  Activator activator(options());
  using I = Interface;
  const std::vector<std::pair<I, std::array<bool, 3>>> table{
      // interface: activator, source, stream
      {I::unknown, {true, true, true}},
      {I::activate, {true, false, false}},
      {I::attributes, {true, false, false}},
      {I::class_factory, {false, false, false}},
      {I::media_source, {false, true, false}},
      {I::media_source_ex, {false, true, false}},
      {I::media_event_generator, {false, true, true}},
      {I::get_service, {false, true, false}},
      {I::ks_control, {false, true, true}},
      {I::sample_allocator_control, {false, true, false}},
      {I::media_stream, {false, false, true}},
      {I::media_stream2, {false, false, true}},
      {I::other, {false, false, false}},
  };
  for (const auto& [iid, offered] : table) {
    // Turns a table entry into the expected code: true becomes ok, false becomes e_nointerface.
    const auto want = [](bool b) { return b ? hr::ok : hr::e_nointerface; };
    EXPECT_EQ(activator.query_interface(iid), want(offered[0])) << int(iid);
    EXPECT_EQ(source->query_interface(iid), want(offered[1])) << int(iid);
    EXPECT_EQ(stream->query_interface(iid), want(offered[2])) << int(iid);
  }
  std::shared_ptr<MediaSource> owner;
  ASSERT_EQ(stream->get_media_source(&owner), hr::ok);
  // The stream was given a weak pointer to its source at init; while the source lives, asking for
  // it gives back the same object.
  EXPECT_EQ(owner, source);
  EXPECT_EQ(stream->get_media_source(nullptr), hr::e_pointer);
  source->shutdown();
}

// Reuses the source fixture for its options, section name and clock, since an activator builds its
// source from the same options.
class ActivatorTest : public MediaSourceTest {};

// Follows one activator through repeated activation, shutdown and detach, holding on to the
// sources it gave out so that their state can still be examined.
TEST_F(ActivatorTest, OneSourcePerActivatorUntilShutdownOrDetach) {
  // Compared with the count at the end, not with zero. The inner block ends first, which destroys
  // the activator and the local pointers before the second reading.
  const auto baseline = module_counts().live_objects.load();
  {
    Activator activator(options());
    std::shared_ptr<MediaSource> a, b, c, d;
    ASSERT_EQ(activator.activate_object(Interface::media_source, &a), hr::ok);
    ASSERT_EQ(activator.activate_object(Interface::media_source_ex, &b), hr::ok);
    EXPECT_EQ(a, b);
    // A refused interface leaves c null but does not cost the activator its source.
    EXPECT_EQ(activator.activate_object(Interface::media_stream, &c), hr::e_nointerface);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(activator.activate_object(Interface::media_source, nullptr), hr::e_pointer);

    ASSERT_EQ(activator.shutdown_object(), hr::ok);
    std::shared_ptr<MediaSource> probe;
    // The null check comes before the state check, so even a shut down source answers e_pointer
    // here. The next call, with a good pointer, is the one that shows the shutdown.
    EXPECT_EQ(a->create_presentation_descriptor(nullptr), hr::e_pointer);
    std::shared_ptr<media::PresentationDescriptor> pd;
    EXPECT_EQ(a->create_presentation_descriptor(&pd), hr::mf_e_shutdown) << "shut down, not just dropped";
    ASSERT_EQ(activator.activate_object(Interface::media_source, &c), hr::ok);
    // a still holds the old source, so its address can't be reused and different pointers do mean
    // different objects. The same goes for c and d below.
    EXPECT_NE(c, a);

    ASSERT_EQ(activator.detach_object(), hr::ok);
    EXPECT_EQ(c->create_presentation_descriptor(&pd), hr::ok) << "detached, not shut down";
    ASSERT_EQ(activator.activate_object(Interface::media_source, &d), hr::ok);
    EXPECT_NE(d, c);
    // Detaching left c for the test to shut down, and the activator's destructor would drop d
    // without a shutdown.
    c->shutdown();
    d->shutdown();
  }
  EXPECT_EQ(module_counts().live_objects.load(), baseline);
}

TEST_F(ActivatorTest, AttributesAreTheServicesAndSurviveHostileUse) {
  Activator activator(options());
  auto& attrs = activator.attributes();
  const media::Guid key{7, 7, 7, {7, 7, 7, 7, 7, 7, 7, 7}};
  std::uint32_t u = 0;
  std::uint64_t v = 0;
  media::Guid g;
  media::AttributeValue any;
  EXPECT_EQ(attrs.get_uint32(key, &u), hr::mf_e_attributenotfound);
  // With a string under the key, the typed reads below fail for the wrong type, where the read
  // above failed because the key was absent.
  ASSERT_EQ(attrs.set_item(key, std::u16string(u"camera")), hr::ok);
  EXPECT_EQ(attrs.get_uint32(key, &u), hr::mf_e_invalidtype);
  EXPECT_EQ(attrs.get_uint64(key, &v), hr::mf_e_invalidtype);
  EXPECT_EQ(attrs.get_guid(key, &g), hr::mf_e_invalidtype);
  EXPECT_EQ(attrs.get_uint32(key, nullptr), hr::e_pointer);
  // With one item stored, index 1 is the first one out of range and ~0u is the largest possible
  // index.
  EXPECT_EQ(attrs.get_item_by_index(1, &g, &any), hr::e_invalidarg);
  EXPECT_EQ(attrs.get_item_by_index(~0u, &g, &any), hr::e_invalidarg);
  ASSERT_EQ(attrs.get_item_by_index(0, &g, &any), hr::ok);
  EXPECT_EQ(g, key);
  EXPECT_EQ(std::get<std::u16string>(any), u"camera");
  media::Attributes copy;
  ASSERT_EQ(attrs.copy_all_items(copy), hr::ok);
  EXPECT_EQ(copy.count(), 1u);
  // Copying a store into itself must neither empty it nor deadlock or double its item, so the
  // count stays at 1.
  ASSERT_EQ(attrs.copy_all_items(attrs), hr::ok);
  EXPECT_EQ(attrs.count(), 1u);
  // Setting a key again replaces both value and type: the string gives way to a number, and the
  // count remains 1.
  ASSERT_EQ(attrs.set_uint32(key, 5), hr::ok);
  ASSERT_EQ(attrs.get_uint32(key, &u), hr::ok);
  EXPECT_EQ(u, 5u);
  EXPECT_EQ(attrs.count(), 1u);
  ASSERT_EQ(attrs.delete_all_items(), hr::ok);
  EXPECT_EQ(attrs.count(), 0u);
}

TEST_F(ActivatorTest, ClassObjectFactoryAndUnloading) {
  ASSERT_EQ(dll_can_unload_now(), hr::ok) << "nothing may live between tests";
  // Differs from the camera's class id in the last byte alone, 0x14 against 0x13, so a comparison
  // that stopped early would let it through.
  const media::Guid other{0x6F3A2C51, 0x8B1D, 0x4E7A, {0x9C, 0x42, 0x2B, 0x5D, 0x0E, 0x6A, 0x9F, 0x14}};
  bool got = true;
  // Both the class id and the result pointer are wrong here; the answer shows that the class id is
  // checked first.
  EXPECT_EQ(dll_get_class_object(other, Interface::class_factory, nullptr), hr::class_e_classnotavailable);
  EXPECT_EQ(dll_get_class_object(kCameraClassId, Interface::class_factory, nullptr), hr::e_pointer);
  EXPECT_EQ(dll_get_class_object(kCameraClassId, Interface::activate, &got), hr::e_nointerface);
  // got began as true, so the refusal must have written false to it.
  EXPECT_FALSE(got);
  EXPECT_EQ(dll_get_class_object(kCameraClassId, Interface::unknown, &got), hr::ok);
  EXPECT_TRUE(got);
  EXPECT_EQ(dll_get_class_object(kCameraClassId, Interface::class_factory, &got), hr::ok);

  std::shared_ptr<Activator> activator;
  EXPECT_EQ(factory::create_instance(true, Interface::activate, &activator), hr::class_e_noaggregation);
  EXPECT_EQ(factory::create_instance(false, Interface::media_source, &activator), hr::e_nointerface);
  EXPECT_EQ(activator, nullptr);
  EXPECT_EQ(factory::create_instance(false, Interface::activate, nullptr), hr::e_pointer);
  EXPECT_EQ(dll_can_unload_now(), hr::ok) << "activators not handed out are gone";

  ASSERT_EQ(factory::create_instance(false, Interface::attributes, &activator), hr::ok);
  EXPECT_EQ(dll_can_unload_now(), hr::s_false);
  std::shared_ptr<MediaSource> source;
  ASSERT_EQ(activator->activate_object(Interface::media_source, &source), hr::ok);
  // After this the source is what keeps the module loaded: it counts as a live object of its own.
  activator.reset();
  EXPECT_EQ(dll_can_unload_now(), hr::s_false) << "the source outlives its activator";
  source->shutdown();
  source.reset();
  // Shutting down is not enough to allow unloading; the last pointer has to be released as well,
  // which the line above does.
  EXPECT_EQ(dll_can_unload_now(), hr::ok);

  EXPECT_EQ(factory::lock_server(true), hr::ok);
  EXPECT_EQ(dll_can_unload_now(), hr::s_false);
  EXPECT_EQ(factory::lock_server(false), hr::ok);
  EXPECT_EQ(dll_can_unload_now(), hr::ok);
  // An unbalanced unlock does not leave the count below zero.
  EXPECT_EQ(factory::lock_server(false), hr::ok);
  EXPECT_EQ(factory::lock_server(true), hr::ok);
  // Had the extra unlock taken the count to -1, this lock would have raised it to 0 and unloading
  // would be allowed. The refusal shows that it went from 0 to 1.
  EXPECT_EQ(dll_can_unload_now(), hr::s_false);
  EXPECT_EQ(factory::lock_server(false), hr::ok);
  EXPECT_EQ(dll_can_unload_now(), hr::ok);
}

}  // namespace
}  // namespace velkrin::camera_module
