// Every frame on a stream socket comes from the phone: the media-record reader
// and the stream-control decoder must refuse anything malformed with an error
// value, and what they accept must encode again to a frame that decodes to the
// same record.
#include <cstddef>
#include <cstdint>
#include <variant>

#include "core/stream/media_record.h"
#include "core/stream/stream_control.h"

using namespace velkrin;
using namespace velkrin::stream;

namespace {

template <typename T>
void check_round_trip(const T& rec, wire::Frame (*encode)(const T&)) {
  auto again = decode_media_record(encode(rec));
  if (!again || !std::holds_alternative<T>(*again) || !(std::get<T>(*again) == rec)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const wire::Frame frame{Bytes(data + 2, data + size), data[0], data[1]};

  if (auto rec = decode_media_record(frame)) {
    if (const auto* c = std::get_if<MediaConfigRecord>(&*rec)) {
      if (c->config.size() > kMaxMediaConfigBytes) __builtin_trap();
      check_round_trip(*c, encode_media_config);
    } else if (const auto* f = std::get_if<MediaFrameRecord>(&*rec)) {
      if (f->flags >= 4 || f->data.size() + kMediaFrameHeaderSize != frame.payload.size()) __builtin_trap();
      check_round_trip(*f, encode_media_frame);
    } else if (const auto* s = std::get_if<MediaStatsRecord>(&*rec)) {
      check_round_trip(*s, encode_media_stats);
    }
  }

  if (auto msg = decode_stream_msg(frame)) {
    if ((frame.type & 0xFC) != kStreamOpenType) __builtin_trap();
    if (*msg) {
      if (const auto* open = std::get_if<StreamOpen>(&**msg)) {
        if (open->video.codecs.size() > kMaxVideoCodecs || open->video.width == 0 || open->video.width > 8192)
          __builtin_trap();
        auto again = decode_stream_msg(encode_stream_open(*open));
        if (!again || !*again || !(std::get<StreamOpen>(**again) == *open)) __builtin_trap();
      }
    }
  } else if ((frame.type & 0xFC) == kStreamOpenType) {
    __builtin_trap();
  }
  return 0;
}
