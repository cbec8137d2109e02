#pragma once
// MediaSource: what the camera service gets from the activator. One live
// stream (MediaStream) fed by one frame reader; Start and Stop start and stop
// the reader thread, there is no paused state, and after Shutdown every
// operation answers mf_e_shutdown.
//
// Threads: any; the source lock guards the queue, descriptor, attributes and
// stream and is never held across a blocking wait or the reader's join.
#include <cstdint>
#include <memory>
#include <mutex>

#include "camera-module/reader/frame_reader.h"
#include "camera-module/source/interfaces.h"
#include "camera-module/source/media_stream.h"
#include "camera-module/source/module_counts.h"
#include "platform/media_runtime.h"

namespace velkrin::camera_module {

inline constexpr std::uint32_t kSourceIsLive = 1;  // MFMEDIASOURCE_IS_LIVE
// MFSampleAllocatorUsage_UsesProvidedAllocator.
inline constexpr std::uint32_t kUsesProvidedAllocator = 0;

class MediaSource final : public platform::media::Unknown, public std::enable_shared_from_this<MediaSource> {
 public:
  using Hresult = platform::media::Hresult;

  struct Options {
    FrameReader::Options reader;
    MediaStream::Options stream;
  };

  explicit MediaSource(Options options);
  ~MediaSource() override;

  // Creates the queue, attributes, stream and presentation descriptor.
  Hresult init_media_source();

  Hresult query_interface(Interface iid) const;
  Hresult get_event(bool no_wait, platform::media::MediaEvent* event);
  Hresult queue_event(platform::media::EventType type, Hresult status, platform::media::EventValue value);
  Hresult get_characteristics(std::uint32_t* characteristics) const;
  Hresult create_presentation_descriptor(std::shared_ptr<platform::media::PresentationDescriptor>* descriptor);
  // time_format null means GUID_NULL; start_position must be given (its
  // value is not used).
  Hresult start(const platform::media::PresentationDescriptor* descriptor, const platform::media::Guid* time_format,
                const platform::media::EventValue* start_position);
  Hresult stop();
  Hresult pause() const { return platform::media::hr::mf_e_invalid_state_transition; }
  Hresult shutdown();
  Hresult get_source_attributes(std::shared_ptr<platform::media::Attributes>* attributes);
  Hresult get_stream_attributes(std::uint32_t stream_id, std::shared_ptr<platform::media::Attributes>* attributes);
  Hresult set_d3d_manager() const { return platform::media::hr::ok; }
  Hresult get_service() const { return platform::media::hr::mf_e_unsupported_service; }
  Hresult ks_property() const { return platform::media::hr::set_not_found; }
  Hresult ks_method() const { return platform::media::hr::set_not_found; }
  Hresult ks_event() const { return platform::media::hr::set_not_found; }
  Hresult set_default_allocator(std::uint32_t output_stream_id,
                                const std::shared_ptr<platform::media::Unknown>& allocator);
  Hresult get_allocator_usage(std::uint32_t output_stream_id, std::uint32_t* input_stream_id,
                              std::uint32_t* usage) const;

  // For tests and the camera service stand-in.
  std::shared_ptr<MediaStream> stream_for_tests() const;
  const FrameReader& reader() const { return *reader_; }

 private:
  LiveObject live_;
  const Options options_;
  std::shared_ptr<FrameReader> reader_;
  mutable std::mutex mutex_;
  // guarded by mutex_:
  std::shared_ptr<platform::media::EventQueue> queue_;
  std::shared_ptr<platform::media::PresentationDescriptor> descriptor_;
  std::shared_ptr<platform::media::Attributes> attributes_;
  std::shared_ptr<MediaStream> stream_;
  bool announced_ = false;
};

}  // namespace velkrin::camera_module
