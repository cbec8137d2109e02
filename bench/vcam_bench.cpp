// Virtual camera: how many access units per second the camera module's
// reader takes from the ring (alone, and with decoding into the frame
// store), and how long composing one 1080p camera frame takes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "camera-module/compose/compose_nv12.h"
#include "camera-module/reader/frame_reader.h"
#include "camera-module/reader/ring_reader.h"
#include "camera-module/source/media_source.h"
#include "camera-module/section/vcam_section.h"
#include "camera-writer/camera_section.h"
#include "platform/shared_memory.h"
#include "tests/vcam/h264_clip.h"

namespace {

using namespace velkrin;

// The process id keeps concurrent runs apart and the suffix keeps the benches apart: "ring" in
// process 1234 gives velkrin-vcam-bench-ring-1234.
std::string section_name(const char* what) {
  return std::string("velkrin-vcam-bench-") + what + "-" + std::to_string(::getpid());
}

// Ring only: the writer stores one record, the reader copies it out.
void BM_RingReaderThroughput(benchmark::State& state) {
  // The name is removed before use as well as after, so a section left by an ended process with
  // the same id is not picked up.
  const std::string name = section_name("ring");
  (void)platform::remove_shared_memory(name);
  auto section = camera_module::open_vcam_section(name);
  auto writer = camera_writer::open_camera_section(name);
  if (!section || !writer) {
    state.SkipWithError("no shared section");
    return;
  }
  camera_module::ReaderCounters counters;
  camera_module::RingReader reader(section->header(), section->ring(), counters);
  reader.attach();
  // The bytes are filler rather than H.264, which is enough because nothing decodes them here.
  std::vector<std::uint8_t> au(static_cast<std::size_t>(state.range(0)), 0x42);
  std::uint64_t pts = 0;
  for (auto _ : state) {
    // One record is written per iteration, and the inner loop then reads until next_record() comes
    // back empty, so records don't pile up from one iteration to the next.
    writer->write_frame(au, true, pts++, 1);
    while (auto r = reader.next_record()) benchmark::DoNotOptimize(r->payload.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
  reader.detach();
  (void)platform::remove_shared_memory(name);
}
BENCHMARK(BM_RingReaderThroughput)->Arg(20 << 10)->Arg(200 << 10);

// The whole reader: ring, decoder and frame store on the reader thread, fed
// a 720p libx264 clip made by ffmpeg.
void BM_FrameReaderDecodeThroughput(benchmark::State& state) {
  vcam_testing::ScratchDir dir;
  const auto clip_path = dir.path() / "clip.h264";
  if (!vcam_testing::make_clip(clip_path, 1280, 720, 30, 30)) {
    state.SkipWithError("ffmpeg could not make the clip");
    return;
  }
  // Reading and splitting the clip happen before the timing, so the loop only writes units already
  // in memory.
  auto bytes = vcam_testing::read_all(clip_path);
  const auto clip = vcam_testing::split_access_units(*bytes);

  const std::string name = section_name("decode");
  (void)platform::remove_shared_memory(name);
  camera_module::FrameReader::Options options;
  options.section_name = name;
  camera_module::FrameReader reader(options);
  reader.start_frame_reader();
  std::optional<camera_writer::CameraSection> writer;
  // Opening is retried because the section is set up by the reader started above, on its own
  // thread, and may not exist yet.
  while (!writer) {
    writer = camera_writer::open_camera_section(name);
    if (!writer) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  writer->publish_config(clip.config, 1280, 720, 0, 0);
  // The first unit is sent repeatedly, marked as a key frame, until one is counted. Several copies
  // may be read, so the records counter need not be 1 when timing starts.
  while (reader.counters().records == 0) {  // until the reader's decoder is in place
    writer->write_frame(clip.units[0].bytes, true, 0, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::uint64_t pts = 0;
  for (auto _ : state) {
    // The goal is relative to the current count because the counter keeps running over warm-up and
    // earlier iterations: at 2 records, a clip of 30 units gives a target of 32. Waiting for it
    // puts the reader thread's work inside the iteration, which is why the bench uses real time.
    const auto target = reader.counters().records.load() + clip.units.size();
    // The same clip is replayed in each iteration, but pts keeps rising instead of starting again
    // at 0.
    for (const auto& unit : clip.units) writer->write_frame(unit.bytes, unit.key_frame, pts++, 1);
    while (reader.counters().records.load() < target) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(clip.units.size()));
  // This is a running total, so it includes pictures decoded during the warm-up.
  state.counters["pictures"] = static_cast<double>(reader.counters().pictures.load());
  reader.stop_frame_reader();
  (void)platform::remove_shared_memory(name);
}
BENCHMARK(BM_FrameReaderDecodeThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

// One 1920 × 1080 camera frame from a 1280 × 720 picture; range(0) is the
// rotation, range(1) dims.
void BM_Compose1080p(benchmark::State& state) {
  // Sized for 4:2:0 pixels: 921600 luma bytes plus half as many for chroma, 1382400 in all.
  camera_module::FrameStore store{1280, 720, std::vector<std::uint8_t>(1280 * 720 * 3 / 2)};
  // The cast keeps the low 8 bits, so index 9 gives 279 - 256 = 23. As 31 is odd, all 256 values
  // occur before the pattern repeats.
  for (std::size_t i = 0; i < store.pixels.size(); ++i) store.pixels[i] = static_cast<std::uint8_t>(i * 31);
  const camera_module::DisplaySettings settings{static_cast<std::uint16_t>(state.range(0)), true,
                                                state.range(1) != 0};
  // NV12 has half as many chroma rows, each as wide in bytes as a luma row because U and V are
  // interleaved; hence 540 rows and the same stride of 1920.
  std::vector<std::uint8_t> luma(1920 * 1080), chroma(1920 * 540);
  for (auto _ : state) {
    camera_module::compose_nv12_frame(store, settings, luma.data(), 1920, chroma.data(), 1920, 1920, 1080);
    benchmark::DoNotOptimize(luma.data());
    // Together with the pointer handed over above, this makes the compiler assume the luma bytes
    // are read, so it can't drop the writes.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Compose1080p)->Args({0, 0})->Args({90, 0})->Args({0, 1})->Unit(benchmark::kMicrosecond);

// The camera service's request for one 1920 × 1080 sample: allocation, the
// composition of a decoded 720p picture, stamping and queuing; range(0)
// chooses the buffer (0: 2D with the allocator's pitch, 1: plain). Goal: well
// under one frame's time, a guessed 5 ms.
void BM_RequestSample1080p(benchmark::State& state) {
  vcam_testing::ScratchDir dir;
  const auto clip_path = dir.path() / "clip.h264";
  if (!vcam_testing::make_clip(clip_path, 1280, 720, 5, 5)) {
    state.SkipWithError("ffmpeg could not make the clip");
    return;
  }
  auto bytes = vcam_testing::read_all(clip_path);
  const auto clip = vcam_testing::split_access_units(*bytes);

  const std::string name = section_name("request");
  (void)platform::remove_shared_memory(name);
  camera_module::MediaSource::Options options;
  options.reader.section_name = name;
  const auto kind = state.range(0) == 0 ? platform::media::BufferKind::two_d : platform::media::BufferKind::plain;
  // kind is captured by value because the factory is kept in the options and called later by the
  // source.
  options.stream.create_allocator = [kind] { return platform::media::create_sample_allocator(kind); };
  auto source = std::make_shared<camera_module::MediaSource>(options);
  if (source->init_media_source() != platform::media::hr::ok) {
    state.SkipWithError("no media source");
    return;
  }
  // The order matters: the descriptor yields stream 0, whose handler gets its current type, and
  // only then is the same descriptor passed to start(), so the stream starts with the 1080p type
  // chosen.
  std::shared_ptr<platform::media::PresentationDescriptor> pd;
  source->create_presentation_descriptor(&pd);
  bool selected = false;
  std::shared_ptr<platform::media::StreamDescriptor> sd;
  pd->get_stream_by_index(0, &selected, &sd);
  std::shared_ptr<platform::media::MediaType> type;
  sd->handler()->get_type_by_index(1, &type);  // 1920 × 1080
  sd->handler()->set_current_type(type);
  // The empty alternative of the variant, so no particular start time is asked for.
  const platform::media::EventValue position = std::monostate{};
  source->start(pd.get(), nullptr, &position);

  std::optional<camera_writer::CameraSection> writer;
  while (!writer) {
    writer = camera_writer::open_camera_section(name);
    if (!writer) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  writer->publish_config(clip.config, 1280, 720, 0, 0);
  std::uint64_t pts = 0;
  // Waits on pictures, not records, since a record can be read before the decoder has produced
  // anything. The whole clip is written again every 20 ms until the count moves.
  while (source->reader().counters().pictures == 0) {  // until a picture is there to compose
    for (const auto& unit : clip.units) writer->write_frame(unit.bytes, unit.key_frame, pts++, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto stream = source->stream_for_tests();
  platform::media::MediaEvent event;
  // Empties the queue of events left from starting; otherwise the first get_event() in the timed
  // loop would return one of those in place of the event for its own request.
  while (stream->get_event(true, &event) == platform::media::hr::ok) {
  }
  for (auto _ : state) {
    if (stream->request_sample(nullptr) != platform::media::hr::ok) {
      state.SkipWithError("request failed");
      break;
    }
    // Takes one event per request, so the queue doesn't grow over the iterations and each sample's
    // delivery is part of the measured time.
    stream->get_event(true, &event);
    benchmark::DoNotOptimize(event);
    event = {};  // the sample goes back to the allocator
  }
  state.SetItemsProcessed(state.iterations());
  // The source is shut down before the name is removed, so its reader is finished with the section
  // first.
  source->shutdown();
  (void)platform::remove_shared_memory(name);
}
BENCHMARK(BM_RequestSample1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
