/*
 * Converts between the frames of a stream socket and typed records, in both directions.
 * decode_media_record picks a decoder by the frame's type byte: the media CBOR types need the CBOR
 * flag and go through a key table handed to cbor::read_map, while media frames need flags 0 and
 * are cut apart by byte offset. Failures come back as ProtocolError values. The CBOR encoders
 * write a map header with the number of entries before the keys, so a new key means a change in
 * both places.
 */
#include "core/stream/media_record.h"

#include <algorithm>
#include <utility>

#include "core/wire/cbor_body.h"

namespace velkrin::stream {

namespace {

using wire::ErrorCode;
using wire::ProtocolError;

// Tests one bit, so other flag bits set beside it make no difference here.
bool has_cbor_flag(const wire::Frame& f) { return (f.flags & wire::kFlagCbor) != 0; }

// The match is exact and case-sensitive, so "End" gives unknown. Unrecognised text is a value, not
// an error, which lets a peer send a newer op without failing the decode.
MediaOp media_op_from(std::string_view s) {
  if (s == "pause") return MediaOp::pause;
  if (s == "resume") return MediaOp::resume;
  if (s == "end") return MediaOp::end;
  return MediaOp::unknown;
}

std::expected<MediaRecord, ProtocolError> decode_config(ByteView payload) {
  auto rec = wire::decode_cbor_body<MediaConfigRecord>(payload, [](cbor::Decoder& d, MediaConfigRecord& c) {
    // The table binds keys to fields, so the order of keys on the wire does not matter. A missing
    // required key fails the decode; an optional key may be absent or null, and its field then
    // stays empty.
    return cbor::read_map(d, {cbor::required("track", c.track), cbor::required("codec", c.codec),
                              cbor::required("config", c.config), cbor::optional("width", c.width),
                              cbor::optional("height", c.height), cbor::optional("fps", c.fps),
                              cbor::optional("rate", c.rate), cbor::optional("channels", c.channels),
                              cbor::optional("rotation", c.rotation), cbor::optional("mirror", c.mirror)});
  });
  if (!rec) return std::unexpected(rec.error());
  // The limit is inclusive: 65536 bytes pass and 65537 fail. A body that does not decode has
  // already returned its own cbor error above.
  if (rec->config.size() > kMaxMediaConfigBytes)
    return std::unexpected(wire::malformed_frame("media config too large"));
  // *rec is an lvalue of another type than the returned variant, so without the move the config
  // bytes would be copied.
  return std::move(*rec);
}

std::expected<MediaRecord, ProtocolError> decode_stats(ByteView payload) {
  return wire::decode_cbor_body<MediaStatsRecord>(payload, [](cbor::Decoder& d, MediaStatsRecord& s) {
    // Unlike the other optional keys, "keyframe" may not be null: when
    // present it is a boolean.
    const cbor::Field keyframe{"keyframe", cbor::Presence::Optional, &s.keyframe,
                               +[](cbor::Decoder& dec, void* p) -> cbor::Status {
                                 // The field table holds a void pointer, so this cast must name
                                 // the real type of s.keyframe. When the key is absent the field
                                 // keeps its default, false.
                                 return cbor::read_value(dec, *static_cast<bool*>(p));
                               }};
    return cbor::read_map(d, {cbor::required("rx_pts_us", s.rx_pts_us), cbor::required("late_ms", s.late_ms),
                              cbor::required("queue_ms", s.queue_ms), cbor::required("dropped", s.dropped),
                              cbor::required("kbps", s.kbps), keyframe, cbor::optional("max_kbps", s.max_kbps),
                              cbor::optional("viewers", s.viewers)});
  });
}

std::expected<MediaRecord, ProtocolError> decode_control(ByteView payload) {
  return wire::decode_cbor_body<MediaControlRecord>(payload, [](cbor::Decoder& d, MediaControlRecord& c) {
    auto op = [&](cbor::Decoder& dec) -> cbor::Status {
      auto t = dec.read_text();
      // Fails only when the value cannot be read as text; whatever text it is, media_op_from has a
      // result for it.
      if (!t) return std::unexpected(t.error());
      c.op = media_op_from(*t);
      return {};
    };
    return cbor::read_map(d, {cbor::required_with("op", op), cbor::optional("reason", c.reason)});
  });
}

std::expected<MediaRecord, ProtocolError> decode_frame(const wire::Frame& f) {
  if (f.flags != 0) return std::unexpected(wire::malformed_frame("media frame flags"));
  const Bytes& p = f.payload;
  // Must come before the byte accesses below, which go up to p[11]. Exactly 12 bytes is valid and
  // gives empty data.
  if (p.size() < kMediaFrameHeaderSize) return std::unexpected(wire::malformed_frame("media header"));
  if (p[2] != 0 || p[3] != 0) return std::unexpected(wire::malformed_frame("media reserved bits"));
  // Two flag bits are defined, so 0 to 3 pass.
  if (p[1] >= 4) return std::unexpected(wire::malformed_frame("media flags"));
  MediaFrameRecord r;
  r.track = p[0];
  r.flags = p[1];
  // Shifts bytes 4 to 11 in, most significant first, onto the default 0. Bytes 01 02 03 04 05 06
  // 07 08 give 0x0102030405060708.
  for (std::size_t i = 4; i < kMediaFrameHeaderSize; ++i) r.pts_us = (r.pts_us << 8) | p[i];
  r.data.assign(p.begin() + kMediaFrameHeaderSize, p.end());
  return r;
}

}  // namespace

std::string_view media_op_name(MediaOp op) {
  switch (op) {
    case MediaOp::pause: return "pause";
    case MediaOp::resume: return "resume";
    case MediaOp::end: return "end";
    case MediaOp::unknown: break;
  }
  return "unknown";
}

std::expected<MediaRecord, ProtocolError> decode_media_record(const wire::Frame& frame) {
  switch (frame.type) {
    case wire::frame_type_byte(wire::FrameType::Ping):
    case wire::frame_type_byte(wire::FrameType::Pong): {
      if (!has_cbor_flag(frame)) return std::unexpected(wire::malformed_frame("missing CBOR flag"));
      auto ping = wire::decode_ping_body(frame.payload);
      if (!ping) return std::unexpected(ping.error());
      // Ping and Pong share one body layout, so one decoder serves both and just the result type
      // differs.
      if (frame.type == wire::frame_type_byte(wire::FrameType::Pong)) return wire::Pong{ping->n};
      return *ping;
    }
    case wire::frame_type_byte(wire::FrameType::Close):
      return wire::Close{};
    case kMediaFrameType:
      return decode_frame(frame);
    case kMediaConfigType:
    case kMediaStatsType:
    case kMediaControlType:
      // Checked before the body is read, so a frame without the flag gets this error even if its
      // body is bad too.
      if (!has_cbor_flag(frame)) return std::unexpected(wire::malformed_frame("missing CBOR flag"));
      if (frame.type == kMediaConfigType) return decode_config(frame.payload);
      if (frame.type == kMediaStatsType) return decode_stats(frame.payload);
      return decode_control(frame.payload);
    default:
      break;
  }
  // The media types also lie in the extension range but were handled by the switch. What is left
  // there, such as 0xC0, is reported with its type so the caller can pass over it; a lower type
  // such as 0x20 is an error.
  if (frame.type >= wire::kExtensionFirst) return MediaIgnored{frame.type};
  return std::unexpected(
      wire::error_new(ErrorCode::UnexpectedMessage, "frame " + wire::hex_type(frame.type) + " on a stream socket"));
}

wire::Frame encode_media_stats(const MediaStatsRecord& s) {
  cbor::Encoder enc;
  // Six keys are written unconditionally. With viewers set and max_kbps empty the count is 7; a
  // count that differs from the keys written would make the body undecodable.
  enc.map(6 + (s.max_kbps ? 1 : 0) + (s.viewers ? 1 : 0));
  enc.key("rx_pts_us").uint(s.rx_pts_us);
  enc.key("late_ms").uint(s.late_ms);
  enc.key("queue_ms").uint(s.queue_ms);
  enc.key("dropped").uint(s.dropped);
  enc.key("kbps").uint(s.kbps);
  enc.key("keyframe").boolean(s.keyframe);
  if (s.max_kbps) enc.key("max_kbps").uint(*s.max_kbps);
  if (s.viewers) enc.key("viewers").uint(*s.viewers);
  return wire::cbor_frame(kMediaStatsType, enc.take());
}

wire::Frame encode_media_control(const MediaControlRecord& c) {
  cbor::Encoder enc;
  enc.map(c.reason ? 2 : 1);
  // As a result, a record with `unknown` does not survive a round trip: it decodes as `end`.
  enc.key("op").text(c.op == MediaOp::unknown ? "end" : media_op_name(c.op));
  if (c.reason) enc.key("reason").text(*c.reason);
  return wire::cbor_frame(kMediaControlType, enc.take());
}

wire::Frame encode_media_config(const MediaConfigRecord& c) {
  cbor::Encoder enc;
  // Counts presence, not value: a width of 0 or a mirror of false is still counted here and
  // written below.
  enc.map(3 + (c.width ? 1 : 0) + (c.height ? 1 : 0) + (c.fps ? 1 : 0) + (c.rate ? 1 : 0) + (c.channels ? 1 : 0) +
          (c.rotation ? 1 : 0) + (c.mirror ? 1 : 0));
  enc.key("track").uint(c.track);
  enc.key("codec");
  // Writes the value for the key just above, so the two calls must stay together.
  codec_name(enc, c.codec);
  enc.key("config").bytes(c.config);
  if (c.width) enc.key("width").uint(*c.width);
  if (c.height) enc.key("height").uint(*c.height);
  if (c.fps) enc.key("fps").uint(*c.fps);
  if (c.rate) enc.key("rate").uint(*c.rate);
  if (c.channels) enc.key("channels").uint(*c.channels);
  if (c.rotation) enc.key("rotation").uint(*c.rotation);
  if (c.mirror) enc.key("mirror").boolean(*c.mirror);
  return wire::cbor_frame(kMediaConfigType, enc.take());
}

std::array<std::uint8_t, kMediaFrameHeaderSize> media_frame_header(std::uint8_t track, std::uint8_t flags,
                                                                   std::uint64_t pts_us) {
  // Zero-initialising supplies bytes 2 and 3, which decode_frame requires to be zero.
  std::array<std::uint8_t, kMediaFrameHeaderSize> h{};
  h[0] = track;
  h[1] = flags;
  // The first round shifts by 56 into h[4], the last by 0 into h[11].
  for (int i = 0; i < 8; ++i) h[4 + i] = static_cast<std::uint8_t>(pts_us >> (56 - 8 * i));
  return h;
}

wire::Frame encode_media_frame(const MediaFrameRecord& f) {
  // f.flags is written as given, so it must be 0 to 3 for decode_frame to accept the result.
  const auto h = media_frame_header(f.track, f.flags, f.pts_us);
  wire::Frame out{Bytes(kMediaFrameHeaderSize + f.data.size()), kMediaFrameType, 0};
  std::copy(h.begin(), h.end(), out.payload.begin());
  std::copy(f.data.begin(), f.data.end(), out.payload.begin() + kMediaFrameHeaderSize);
  return out;
}

}  // namespace velkrin::stream
