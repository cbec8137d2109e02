/*
 * Translates the four stream-control messages between session frames and typed structs. Decoding
 * enters through one function that screens the frame type, then the CBOR flag, and passes the
 * payload to the decoder for that type. Each decoder reads the map into locals, turns a read
 * failure into a wire error, and leaves any range or length checks until the whole map has been
 * read. Encoding runs the other way, writing keys in a fixed order under an entry count given up
 * front. No state is kept between calls.
 */
#include "core/stream/stream_control.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/wire/cbor_body.h"

namespace velkrin::stream {

namespace {

using wire::ProtocolError;

// Peeks at the major type first, so that a non-text value gets an error naming StreamKind.
// Matching is exact: "Camera" is an error here, whereas an unfamiliar refusal code is tolerated.
// out is assigned only on a match.
cbor::Status read_kind(cbor::Decoder& d, StreamKind& out) {
  auto major = d.peek();
  if (!major) return std::unexpected(major.error());
  if (*major != cbor::Major::Text)
    return cbor::fail(fmt::format("invalid type: {}, expected enum StreamKind", cbor::major_name(*major)));
  auto t = d.read_text();
  if (!t) return std::unexpected(t.error());
  if (*t == "camera") {
    out = StreamKind::camera;
  } else if (*t == "mirror") {
    out = StreamKind::mirror;
  } else {
    return cbor::fail(fmt::format("unknown variant \"{}\", expected one of \"camera\", \"mirror\"", *t));
  }
  return {};
}

// Case counts: "Busy" gives unknown, not busy. The mapping does not round-trip for unknown, which
// is written as "unavailable" and reads back as that code.
StreamRefusalCode refusal_code_from(std::string_view s) {
  if (s == "off") return StreamRefusalCode::off;
  if (s == "busy") return StreamRefusalCode::busy;
  if (s == "unsupported") return StreamRefusalCode::unsupported;
  if (s == "denied") return StreamRefusalCode::denied;
  if (s == "unavailable") return StreamRefusalCode::unavailable;
  return StreamRefusalCode::unknown;
}

cbor::Status read_video_offer(cbor::Decoder& d, StreamVideoOffer& v) {
  return cbor::read_map(d, {cbor::required("codecs", v.codecs), cbor::required("width", v.width),
                            cbor::required("height", v.height), cbor::required("fps", v.fps)});
}

cbor::Status read_audio_offer(cbor::Decoder& d, StreamAudioOffer& a) {
  return cbor::read_map(d, {cbor::required("codecs", a.codecs), cbor::required("rate", a.rate),
                            cbor::required("channels", a.channels)});
}

std::expected<StreamMsg, ProtocolError> decode_open(ByteView payload) {
  StreamOpen open;
  auto video = [&](cbor::Decoder& d) { return read_video_offer(d, open.video); };
  // Decodes into a local and assigns open.audio only on success, so the optional never holds a
  // half-read offer.
  auto audio = [&](cbor::Decoder& d) -> cbor::Status {
    StreamAudioOffer a;
    if (auto st = read_audio_offer(d, a); !st) return st;
    open.audio = std::move(a);
    return {};
  };
  auto kind = [&](cbor::Decoder& d) { return read_kind(d, open.kind); };
  cbor::Decoder d(payload);
  if (auto st = cbor::read_map(d, {cbor::required("req_id", open.req_id), cbor::required_with("kind", kind),
                                   cbor::required_with("video", video), cbor::optional_with("audio", audio)});
      !st)
    return std::unexpected(wire::cbor_failure(st.error()));
  // Zero fails as well as anything above the maximum: a width of 8192 passes, 0 and 8193 do not.
  // Size comes before the codec count, so width 0 with 17 codecs reports the size.
  const auto in_range = [](std::uint32_t v, std::uint32_t max) { return v >= 1 && v <= max; };
  if (!in_range(open.video.width, kMaxVideoDimension) || !in_range(open.video.height, kMaxVideoDimension) ||
      !in_range(open.video.fps, kMaxVideoFps))
    return std::unexpected(wire::error_new(wire::ErrorCode::MalformedFrame, "stream open: video size"));
  if (open.video.codecs.size() > kMaxVideoCodecs)
    return std::unexpected(wire::error_new(wire::ErrorCode::MalformedFrame, "stream open: codecs"));
  return open;
}

// The received key passes through a plain buffer; it is wiped on every path.
struct WipeOnExit {
  // A reference, so the wipe covers what the buffer holds at scope exit, not what it held when the
  // guard was made. The buffer must outlive the guard.
  Bytes& bytes;
  ~WipeOnExit() { crypto::secure_wipe(MutableByteView(bytes)); }
};

std::expected<StreamMsg, ProtocolError> decode_grant(ByteView payload) {
  StreamGrant g;
  Bytes id;
  Bytes key;
  // Declared after key, so it is destroyed first and wipes the bytes before key releases them. The
  // early returns below run it too.
  const WipeOnExit wipe{key};
  cbor::Decoder d(payload);
  if (auto st = cbor::read_map(d, {cbor::required("req_id", g.req_id), cbor::required("stream_id", id),
                                   cbor::required("key", key), cbor::required("port", g.port),
                                   cbor::required("ttl_s", g.ttl_s), cbor::required("video_codec", g.video_codec),
                                   cbor::optional("audio_codec", g.audio_codec),
                                   cbor::optional("max_kbps", g.max_kbps)});
      !st)
    return std::unexpected(wire::cbor_failure(st.error()));
  // Must precede the copies: they take their length from the source, so a 17-byte id would run
  // past the end of the 16-byte stream_id.
  if (id.size() != kStreamIdSize || key.size() != kStreamKeySize)
    return std::unexpected(wire::error_new(wire::ErrorCode::MalformedFrame, "stream grant: id or key length"));
  std::copy(id.begin(), id.end(), g.stream_id.begin());
  std::copy(key.begin(), key.end(), g.key.array().begin());
  return g;
}

std::expected<StreamMsg, ProtocolError> decode_refusal(ByteView payload) {
  StreamRefusal r;
  auto code = [&](cbor::Decoder& d) -> cbor::Status {
    auto t = d.read_text();
    if (!t) return std::unexpected(t.error());
    r.code = refusal_code_from(*t);
    return {};
  };
  cbor::Decoder d(payload);
  if (auto st = cbor::read_map(d, {cbor::required("req_id", r.req_id), cbor::required_with("code", code)}); !st)
    return std::unexpected(wire::cbor_failure(st.error()));
  return r;
}

std::expected<StreamMsg, ProtocolError> decode_close(ByteView payload) {
  StreamClose c;
  Bytes id;
  cbor::Decoder d(payload);
  if (auto st = cbor::read_map(d, {cbor::required("stream_id", id), cbor::optional("reason", c.reason)}); !st)
    return std::unexpected(wire::cbor_failure(st.error()));
  // The same guard before a copy into a fixed array. A missing or null reason is accepted and
  // leaves c.reason empty.
  if (id.size() != kStreamIdSize)
    return std::unexpected(wire::error_new(wire::ErrorCode::MalformedFrame, "stream close: id length"));
  std::copy(id.begin(), id.end(), c.stream_id.begin());
  return c;
}

void write_codecs(cbor::Encoder& enc, const std::vector<Codec>& codecs) {
  enc.array(codecs.size());
  for (Codec c : codecs) codec_name(enc, c);
}

}  // namespace

std::string_view stream_kind_name(StreamKind k) { return k == StreamKind::mirror ? "mirror" : "camera"; }

std::string_view refusal_code_name(StreamRefusalCode c) {
  switch (c) {
    case StreamRefusalCode::off: return "off";
    case StreamRefusalCode::busy: return "busy";
    case StreamRefusalCode::unsupported: return "unsupported";
    case StreamRefusalCode::denied: return "denied";
    // unknown shares this exit with unavailable, so a code read from unfamiliar text never goes
    // out under a name of its own.
    case StreamRefusalCode::unavailable:
    case StreamRefusalCode::unknown: break;
  }
  return "unavailable";
}

std::optional<std::expected<StreamMsg, ProtocolError>> decode_stream_msg(const wire::Frame& frame) {
  // Clearing the low two bits maps 0xB0 to 0xB3 onto 0xB0, while 0xAF gives 0xAC and 0xB4 stays
  // 0xB4. This has to come before the flag check, or another family's frame without the flag would
  // be reported as malformed.
  if ((frame.type & 0xFC) != kStreamOpenType) return std::nullopt;
  if ((frame.flags & wire::kFlagCbor) == 0)
    return std::unexpected(wire::error_new(wire::ErrorCode::MalformedFrame, "missing CBOR flag"));
  switch (frame.type) {
    case kStreamOpenType: return decode_open(frame.payload);
    case kStreamGrantType: return decode_grant(frame.payload);
    case kStreamRefusalType: return decode_refusal(frame.payload);
    // Only 0xB3 can arrive here, since the mask lets four types through and three have their own
    // case. A wider mask would send new types to decode_close.
    default: return decode_close(frame.payload);
  }
}

StreamReply stream_msg_into_request(StreamMsg msg) { return msg; }

wire::Frame encode_request_refusal(std::uint64_t req_id, StreamRefusalCode code) {
  cbor::Encoder enc;
  enc.map(2).key("req_id").uint(req_id).key("code").text(refusal_code_name(code));
  return wire::cbor_frame(kStreamRefusalType, enc.take());
}

wire::Frame encode_stream_grant(const StreamGrant& g) {
  cbor::Encoder enc;
  // The count must equal the number of keys written below: 6, 7 or 8. A new optional field needs
  // its own term here, or the map header and its contents disagree.
  enc.map(6 + (g.audio_codec ? 1 : 0) + (g.max_kbps ? 1 : 0));
  enc.key("req_id").uint(g.req_id);
  enc.key("stream_id").bytes(g.stream_id);
  enc.key("key").bytes(g.key.view());
  enc.key("port").uint(g.port);
  enc.key("ttl_s").uint(g.ttl_s);
  enc.key("video_codec");
  codec_name(enc, g.video_codec);
  if (g.audio_codec) {
    enc.key("audio_codec");
    codec_name(enc, *g.audio_codec);
  }
  if (g.max_kbps) enc.key("max_kbps").uint(*g.max_kbps);
  return wire::cbor_frame(kStreamGrantType, enc.take());
}

wire::Frame encode_stream_close(const StreamId& stream_id, std::string_view reason) {
  cbor::Encoder enc;
  // The reason is written even when empty, so the count is fixed at 2.
  enc.map(2).key("stream_id").bytes(stream_id).key("reason").text(reason);
  return wire::cbor_frame(kStreamCloseType, enc.take());
}

wire::Frame encode_stream_open(const StreamOpen& open) {
  cbor::Encoder enc;
  // Three counts must stay in step with the keys: this one, 4 for video and 3 for audio. Without
  // an audio offer the key is left out, not written as null.
  enc.map(open.audio ? 4 : 3);
  enc.key("req_id").uint(open.req_id);
  enc.key("kind").text(stream_kind_name(open.kind));
  enc.key("video").map(4);
  enc.key("codecs");
  write_codecs(enc, open.video.codecs);
  enc.key("width").uint(open.video.width).key("height").uint(open.video.height).key("fps").uint(open.video.fps);
  if (open.audio) {
    enc.key("audio").map(3);
    enc.key("codecs");
    write_codecs(enc, open.audio->codecs);
    enc.key("rate").uint(open.audio->rate).key("channels").uint(open.audio->channels);
  }
  return wire::cbor_frame(kStreamOpenType, enc.take());
}

}  // namespace velkrin::stream
