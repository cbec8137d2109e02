#pragma once
// The stream-control family of session frames, 0xB0 to 0xB3, each a CBOR map:
// a phone asks for a media stream (open), the other side grants or refuses it,
// and either side may close it. A grant's stream id and key are what the phone
// then presents on its stream socket.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/crypto/secure.h"
#include "core/stream/codec.h"
#include "core/wire/frame.h"
#include "core/wire/protocol_error.h"

namespace velkrin::stream {

inline constexpr std::uint8_t kStreamOpenType = 0xB0;
inline constexpr std::uint8_t kStreamGrantType = 0xB1;
inline constexpr std::uint8_t kStreamRefusalType = 0xB2;
inline constexpr std::uint8_t kStreamCloseType = 0xB3;

inline constexpr std::size_t kStreamIdSize = 16;
inline constexpr std::size_t kStreamKeySize = 32;
using StreamId = std::array<std::uint8_t, kStreamIdSize>;
using StreamKey = crypto::Secret<kStreamKeySize>;

// Bounds an open must keep.
inline constexpr std::uint32_t kMaxVideoDimension = 8192;
inline constexpr std::uint32_t kMaxVideoFps = 240;
inline constexpr std::size_t kMaxVideoCodecs = 16;

// The phone's camera, or the phone's screen. Wire names "camera", "mirror".
enum class StreamKind : std::uint8_t { camera = 0, mirror = 1 };
std::string_view stream_kind_name(StreamKind k);

struct StreamVideoOffer {
  std::vector<Codec> codecs;  // the sender's order of preference
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  bool operator==(const StreamVideoOffer&) const = default;
};

struct StreamAudioOffer {
  std::vector<Codec> codecs;
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
  bool operator==(const StreamAudioOffer&) const = default;
};

struct StreamOpen {
  std::uint64_t req_id = 0;
  StreamKind kind = StreamKind::camera;
  StreamVideoOffer video;
  std::optional<StreamAudioOffer> audio;
  bool operator==(const StreamOpen&) const = default;
};

struct StreamGrant {
  std::uint64_t req_id = 0;
  StreamId stream_id{};
  StreamKey key;
  std::uint16_t port = 0;
  std::uint32_t ttl_s = 0;
  Codec video_codec = Codec::h264;
  std::optional<Codec> audio_codec;  // absent when no audio is granted
  std::optional<std::uint32_t> max_kbps;
};

// Read from the wire, any other text is `unknown` (no error); never written.
enum class StreamRefusalCode : std::uint8_t { off = 0, busy = 1, unsupported = 2, denied = 3, unavailable = 4, unknown };
std::string_view refusal_code_name(StreamRefusalCode c);

struct StreamRefusal {
  std::uint64_t req_id = 0;
  StreamRefusalCode code = StreamRefusalCode::unknown;
  bool operator==(const StreamRefusal&) const = default;
};

struct StreamClose {
  StreamId stream_id{};
  std::optional<std::string> reason;
  bool operator==(const StreamClose&) const = default;
};

using StreamMsg = std::variant<StreamOpen, StreamGrant, StreamRefusal, StreamClose>;

// Decodes a frame of the family. nullopt: the type lies outside 0xB0..0xB3 and
// the frame is some other family's. Otherwise the message, or 101 "missing
// CBOR flag", 101 "cbor: ..." for a body that does not decode, and the checks
// after decoding: "stream open: video size", "stream open: codecs" (size
// first), "stream grant: id or key length", "stream close: id length".
// Pure; any thread.
std::optional<std::expected<StreamMsg, wire::ProtocolError>> decode_stream_msg(const wire::Frame& frame);

// What the session's pending-reply table hands to the PC's waiting stream
// request. The decoded message already owns its ids, keys and lists, so this
// is the message itself.
using StreamReply = StreamMsg;
StreamReply stream_msg_into_request(StreamMsg msg);

// Type 0xB2, flags 0x01, {"req_id": id, "code": text}. `unknown` is not a code
// the PC sends; it is written as "unavailable".
wire::Frame encode_request_refusal(std::uint64_t req_id, StreamRefusalCode code);

// Type 0xB1, flags 0x01: "req_id", "stream_id", "key", "port", "ttl_s",
// "video_codec", then "audio_codec" and "max_kbps" only when present.
wire::Frame encode_stream_grant(const StreamGrant& grant);

// Type 0xB3, flags 0x01: {"stream_id", "reason"}.
wire::Frame encode_stream_close(const StreamId& stream_id, std::string_view reason);

// Type 0xB0, flags 0x01; what a phone sends (tests and tools): "req_id",
// "kind", "video" {"codecs", "width", "height", "fps"}, then "audio" when present.
wire::Frame encode_stream_open(const StreamOpen& open);

}  // namespace velkrin::stream
