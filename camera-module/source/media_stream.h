#pragma once
// MediaStream: the media source's one video stream. It offers three NV12
// types at 30 frames per second and answers each sample request by
// composing the reader's newest picture into a fresh sample stamped with the
// system time. It decodes nothing and keeps no picture of its own.
//
// Threads: every operation from any thread; the stream lock guards the
// fields and is never held while composing or while waiting for an event.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "camera-module/reader/frame_reader.h"
#include "camera-module/source/interfaces.h"
#include "camera-module/source/module_counts.h"
#include "platform/media_runtime.h"

namespace velkrin::camera_module {

class MediaSource;

enum class StreamState : std::uint32_t { stopped = 0, paused = 1, running = 2 };

using AllocatorFactory = std::function<std::shared_ptr<platform::media::SampleAllocator>()>;

// One frame at 30 per second, in 100-nanosecond units.
inline constexpr std::int64_t kSampleDuration = 333'333;

class MediaStream final : public platform::media::Unknown {
 public:
  using Hresult = platform::media::Hresult;

  struct Options {
    platform::media::SystemClock clock = platform::media::system_time;
    // Makes the allocator when none was handed over (MFCreateVideoSampleAllocatorEx).
    AllocatorFactory create_allocator = [] { return platform::media::create_sample_allocator(); };
  };

  explicit MediaStream(Options options);

  // Module side (the media source).
  Hresult init_media_stream(std::shared_ptr<FrameReader> reader, std::weak_ptr<MediaSource> source);
  Hresult start_media_stream(const platform::media::MediaType& type);
  Hresult stop_media_stream();
  void shutdown_media_stream();
  // Keeps `allocator` when it is a sample allocator; none drops the current one.
  void set_stream_allocator(const std::shared_ptr<platform::media::Unknown>& allocator);

  // The stream's own operations.
  Hresult query_interface(Interface iid) const;
  Hresult get_event(bool no_wait, platform::media::MediaEvent* event);
  Hresult queue_event(platform::media::EventType type, Hresult status, platform::media::EventValue value);
  Hresult get_media_source(std::shared_ptr<MediaSource>* source);
  Hresult get_stream_descriptor(std::shared_ptr<platform::media::StreamDescriptor>* descriptor);
  Hresult request_sample(std::shared_ptr<platform::media::Unknown> token);
  Hresult set_stream_state(StreamState state);
  Hresult get_stream_state(StreamState* state);
  Hresult ks_property() const { return platform::media::hr::set_not_found; }
  Hresult ks_method() const { return platform::media::hr::set_not_found; }
  Hresult ks_event() const { return platform::media::hr::set_not_found; }

  // The output size of the latest start (1280 × 720 before any).
  std::pair<std::uint32_t, std::uint32_t> output_size() const;

 private:
  Hresult stop_locked();

  LiveObject live_;
  const Options options_;
  mutable std::mutex mutex_;
  // guarded by mutex_:
  std::weak_ptr<MediaSource> source_;
  std::shared_ptr<FrameReader> reader_;
  std::shared_ptr<platform::media::EventQueue> queue_;
  std::shared_ptr<platform::media::StreamDescriptor> descriptor_;
  std::shared_ptr<platform::media::SampleAllocator> allocator_;
  StreamState state_ = StreamState::stopped;
  std::uint32_t width_ = 1280;
  std::uint32_t height_ = 720;
};

// The three types in their order: 1280 × 720 (current at creation),
// 1920 × 1080, 640 × 360.
std::shared_ptr<platform::media::StreamDescriptor> make_camera_stream_descriptor();

}  // namespace velkrin::camera_module
