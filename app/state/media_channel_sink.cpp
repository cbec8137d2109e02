/*
 * Turns the host's media packets into binary frames for the subscribed pages and passes stream
 * events on.
 */
#include "app/state/media_channel_sink.h"

namespace velkrin::app {

Bytes media_frame(const host::MediaPacket& p) {
  const std::size_t n = p.payload ? p.payload->size() : 0;
  Bytes out;
  out.reserve(kMediaFrameHeaderSize + n);
  out.push_back(p.kind == 1 ? 1 : 0);
  out.push_back(p.track);
  out.push_back(static_cast<std::uint8_t>((p.key ? 1 : 0) | (p.config ? 2 : 0)));
  out.push_back(0);
  // Lowest byte first: a pts of 0x0102 gives 02, 01, then six zeros.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(p.pts >> (8 * i)));
  if (n) out.insert(out.end(), p.payload->begin(), p.payload->end());
  return out;
}

void MediaChannelSink::stream_event(const host::events::StreamEvent& event) {
  // The kept configuration goes before the front end hears of the end, so a page subscribing in
  // response cannot receive it.
  if (const auto* ended = std::get_if<host::events::StreamEnded>(&event); ended && channels_) {
    channels_->stream_ended(ended->stream_id);
  }
  if (events_ && *events_) (*events_)(host::events::Stream{event});
}

void MediaChannelSink::media_packet(const host::MediaPacket& packet) {
  if (!channels_) return;
  // Built once; all receiving channels get the same bytes.
  const Bytes frame = media_frame(packet);
  const MediaFrameInfo info{packet.kind == 1 ? "mirror" : "camera", packet.stream_id, packet.track, packet.key,
                            packet.config};
  if (channels_->deliver(info, frame).keyframe_wanted && request_keyframe_) request_keyframe_(packet.stream_id);
}

}  // namespace velkrin::app
