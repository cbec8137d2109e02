#pragma once
// FrameReader: the background thread of one media source. It attaches to the
// shared section, follows the writer's configuration and display settings,
// drains the ring, decodes each access unit and keeps only the newest
// picture, which the media stream composes into every sample it is asked for.
//
// Threads: start/stop from any thread (serialised inside); the reader
// thread is the only one that decodes; compose() and the snapshots from any
// thread, holding the frame lock only while they copy or compose.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "camera-module/reader/frame_store.h"
#include "camera-module/reader/picture_decoder.h"
#include "camera-module/reader/ring_reader.h"
#include "camera-shared/section_layout.h"
#include "platform/h264_decoder.h"
#include "platform/tick_count.h"

namespace velkrin::camera_module {

class FrameReader {
 public:
  using DecoderFactory = std::function<std::unique_ptr<platform::H264Decoder>()>;

  struct Options {
    std::string section_name = camera_shared::kSectionName;
    platform::TickClock clock = platform::tick_count_ms;
    DecoderFactory make_decoder = platform::create_h264_decoder;
  };

  FrameReader();
  explicit FrameReader(Options options);
  // Stops and joins the reader thread.
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Starts the reader thread unless it runs. When the system refuses a
  // thread the reader stays stopped and a later start tries again.
  void start_frame_reader();
  // Stops the reader thread and waits for it; afterwards no decoder or
  // mapping of that run remains. The picture and settings stay.
  void stop_frame_reader();
  bool running() const { return running_.load(); }

  // Composes the newest picture into an NV12 output under the frame lock.
  void compose(std::uint8_t* luma, std::int32_t luma_pitch, std::uint8_t* chroma,
               std::int32_t chroma_pitch, std::uint32_t width, std::uint32_t height) const;

  FrameStore frame_snapshot() const;
  DisplaySettings display_settings() const;
  const ReaderCounters& counters() const { return counters_; }

 private:
  void vcam_reader_loop();
  // Waits up to `ms` or until stopped.
  void pause_for(std::uint32_t ms);

  void decode_access_unit(RingReader& ring, std::span<const std::uint8_t> payload, bool key_frame,
                          std::uint64_t pts);

  const Options options_;

  mutable std::mutex frame_mutex_;
  FrameStore store_;           // guarded by frame_mutex_
  DisplaySettings settings_;   // guarded by frame_mutex_

  std::mutex control_mutex_;   // serialises start and stop
  std::atomic<bool> running_{false};
  std::thread thread_;         // guarded by control_mutex_
  std::mutex wake_mutex_;
  std::condition_variable wake_;

  ReaderCounters counters_;

  // Reader thread only.
  std::optional<std::uint32_t> config_seq_;
  PictureDecoder decoder_;
};

}  // namespace velkrin::camera_module
