#pragma once
// The frames that travel on an established stream socket: codec configuration
// and encoded frames from the phone, the PC's reports, control notices and
// keep-alive pings. Each is a frame (8-byte header and payload) inside the
// socket's sealed records.
//
//   0x01 Ping / 0x02 Pong   CBOR {"n"}
//   0x03 Close              payload not examined
//   0xB4 media config       CBOR MediaConfigRecord
//   0xB5 media frame        binary, flags byte 0:
//                             0 track  1 frame flags  2..3 zero  4..11 pts (us, BE)  12.. data
//   0xB6 media stats        CBOR MediaStatsRecord
//   0xB7 media control      CBOR MediaControlRecord
//   other 0x80..0xFF        ignored; other below 0x80: refused
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/bytes.h"
#include "core/stream/codec.h"
#include "core/wire/control_messages.h"
#include "core/wire/frame.h"
#include "core/wire/protocol_error.h"

namespace velkrin::stream {

inline constexpr std::uint8_t kMediaConfigType = 0xB4;
inline constexpr std::uint8_t kMediaFrameType = 0xB5;
inline constexpr std::uint8_t kMediaStatsType = 0xB6;
inline constexpr std::uint8_t kMediaControlType = 0xB7;

inline constexpr std::size_t kMediaFrameHeaderSize = 12;
inline constexpr std::size_t kMaxMediaConfigBytes = 65536;

inline constexpr std::uint8_t kTrackVideo = 0;
inline constexpr std::uint8_t kTrackAudio = 1;
inline constexpr std::uint8_t kFrameKey = 0x01;          // decoding can start here
inline constexpr std::uint8_t kFrameSenderFlag = 0x02;   // passed on as it is

struct MediaConfigRecord {
  std::uint8_t track = 0;
  Codec codec = Codec::h264;
  Bytes config;  // H.264/HEVC: Annex B parameter sets; audio: the codec's config bytes
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> fps;
  std::optional<std::uint32_t> rate;
  std::optional<std::uint8_t> channels;
  std::optional<std::uint16_t> rotation;
  std::optional<bool> mirror;
  bool operator==(const MediaConfigRecord&) const = default;
};

struct MediaFrameRecord {
  std::uint8_t track = 0;
  std::uint8_t flags = 0;
  std::uint64_t pts_us = 0;
  Bytes data;  // video: one access unit in Annex B form; may be empty
  bool key() const { return (flags & kFrameKey) != 0; }
  bool operator==(const MediaFrameRecord&) const = default;
};

struct MediaStatsRecord {
  std::uint64_t rx_pts_us = 0;
  std::uint32_t late_ms = 0;
  std::uint32_t queue_ms = 0;
  std::uint32_t dropped = 0;
  std::uint32_t kbps = 0;
  bool keyframe = false;  // the receiver asks for a key frame
  std::optional<std::uint32_t> max_kbps;
  std::optional<std::uint32_t> viewers;
  bool operator==(const MediaStatsRecord&) const = default;
};

// "pause", "resume", "end"; any other text is `unknown`, which is no error.
enum class MediaOp : std::uint8_t { pause, resume, end, unknown };
std::string_view media_op_name(MediaOp op);  // "unknown" for unknown

struct MediaControlRecord {
  MediaOp op = MediaOp::unknown;
  std::optional<std::string> reason;
  bool operator==(const MediaControlRecord&) const = default;
};

// An extension frame of a type that has no meaning on a stream socket.
struct MediaIgnored {
  std::uint8_t type = 0;
  bool operator==(const MediaIgnored&) const = default;
};

using MediaRecord = std::variant<MediaConfigRecord, MediaFrameRecord, MediaStatsRecord, MediaControlRecord, wire::Ping,
                                 wire::Pong, wire::Close, MediaIgnored>;

// Turns one received frame into a record; keeps no state. Failures:
// 101 "missing CBOR flag"; 101 "cbor: ..." for a body that does not decode;
// media frames 101 "media frame flags", "media header", "media reserved bits",
// "media flags" (checked in that order); 101 "media config too large" above
// 65536 config bytes; 103 "frame 0x.. on a stream socket" for a core type
// other than Ping, Pong and Close. Pure; any thread.
std::expected<MediaRecord, wire::ProtocolError> decode_media_record(const wire::Frame& frame);

// The records the PC writes.
// Stats: type 0xB6, flags 0x01, "rx_pts_us", "late_ms", "queue_ms", "dropped",
// "kbps", "keyframe", then "max_kbps" and "viewers" only when present.
wire::Frame encode_media_stats(const MediaStatsRecord& s);
// Control: type 0xB7, flags 0x01, {"op", "reason" when present}. `unknown` is
// not written; it becomes "end".
wire::Frame encode_media_control(const MediaControlRecord& c);

// The records a phone writes (tests, tools and benchmarks).
// Config: type 0xB4, flags 0x01, "track", "codec", "config", then each present
// optional in the order of the struct.
wire::Frame encode_media_config(const MediaConfigRecord& c);
// Frame: type 0xB5, flags 0x00, the 12-byte header and the data.
wire::Frame encode_media_frame(const MediaFrameRecord& f);
// The 12-byte header of a media frame, for senders that write the data from
// their own buffer (send_frame_parts).
std::array<std::uint8_t, kMediaFrameHeaderSize> media_frame_header(std::uint8_t track, std::uint8_t flags,
                                                                   std::uint64_t pts_us);

}  // namespace velkrin::stream
