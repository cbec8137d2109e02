#pragma once
// The window shell's receiver of the host's media: each configuration and
// frame becomes one binary MediaFrame message for the pages that subscribed
// to its stream, its kind or every stream; stream events go on to the front
// end as host events.
//
//   0  kind (1 mirror, 0 camera)   1  track (0 video, 1 audio)
//   2  flags (bit 0 key frame, bit 1 configuration)   3  zero
//   4  pts in microseconds, 64-bit little-endian   12  the payload as delivered
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "app/state/media_channels.h"
#include "core/bytes.h"
#include "host/stream/stream_hub.h"

namespace velkrin::app {

inline constexpr std::size_t kMediaFrameHeaderSize = 12;

Bytes media_frame(const host::MediaPacket& packet);

class MediaChannelSink final : public host::StreamSink {
 public:
  // request_keyframe (may be empty) is called, on the pump thread, for a
  // stream whose video a page fell behind on.
  using KeyframeRequest = std::function<void(std::string_view stream_id)>;
  MediaChannelSink(std::shared_ptr<MediaChannels> channels, host::HostEventSink events,
                   KeyframeRequest request_keyframe = {})
      : channels_(std::move(channels)), events_(std::move(events)), request_keyframe_(std::move(request_keyframe)) {}
  // On the raising thread; the event goes to the front end unchanged.
  void stream_event(const host::events::StreamEvent& event) override;
  // On the stream's pump thread.
  void media_packet(const host::MediaPacket& packet) override;

 private:
  std::shared_ptr<MediaChannels> channels_;
  host::HostEventSink events_;
  KeyframeRequest request_keyframe_;
};

}  // namespace velkrin::app
