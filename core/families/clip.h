#pragma once
// Clipboard pull (frames 0x80-0x82): the phone asks for the PC's clipboard
// (CLIP_PULL); the PC answers with the contents (CLIP_DATA: inline bytes, or a
// blob id for a large PNG image) or a refusal word (CLIP_ERROR). This decoder
// also receives every extension type no other family takes, and answers
// NotMine for them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/bytes.h"
#include "core/families/family.h"
#include "core/families/keep_inline.h"

namespace velkrin::families {

inline constexpr std::uint8_t CLIP_PULL = 0x80;
inline constexpr std::uint8_t CLIP_DATA = 0x81;
inline constexpr std::uint8_t CLIP_ERROR = 0x82;

inline constexpr std::size_t kClipInlineMax = 1044480;   // inline "data", below 0xFF001
inline constexpr std::uint64_t kClipBlobMax = 33554432;  // an image offered by blob, 32 MiB
inline constexpr std::size_t kClipBlobIdLen = 16;

// No catch-all: another word makes the body malformed.
enum class ClipKind : std::uint8_t { Text, Url, Image };
inline constexpr std::array<std::string_view, 3> kClipKindWords = {"text", "url", "image"};
// Every other word decodes as Unknown.
enum class ClipCode : std::uint8_t { Empty, TooLarge, Denied, Locked, UnsupportedKind, Busy, Unavailable, Unknown };
inline constexpr std::array<std::string_view, 8> kClipCodeWords = {
    "empty", "too_large", "denied", "locked", "unsupported_kind", "busy", "unavailable", "unknown"};

struct ClipPull {
  std::uint64_t req_id = 0;
  bool operator==(const ClipPull&) const = default;
};
// Exactly one of data and blob_id once decoded.
struct ClipData {
  std::uint64_t req_id = 0;
  ClipKind kind = ClipKind::Text;
  std::string mime;  // below 128 bytes
  std::uint64_t size = 0;
  std::optional<Bytes> data;     // inline contents, equal to size
  std::optional<Bytes> blob_id;  // 16 bytes; images only
  std::uint64_t ts_ms = 0;       // the PC's clock when it built the answer
  std::optional<std::string> html;
  bool operator==(const ClipData&) const = default;
};
struct ClipError {
  std::uint64_t req_id = 0;
  ClipCode code = ClipCode::Unknown;
  bool operator==(const ClipError&) const = default;
};

using ClipMsg = std::variant<ClipPull, ClipData, ClipError>;

// NotMine for every type but 0x80-0x82. CLIP_DATA, after decoding: the html is
// kept only beside inline text or a link within keep_inline_bytes (dropped
// silently otherwise); then "clip mime", "clip data xor blob_id", "clip blob",
// "clip inline size", "clip text not utf-8". Stateless.
FamilyDecode<ClipMsg> decode_clip_msg(const Frame& frame);

// The 0x81 frame: "req_id", "kind", "mime", "size", "data"?, "blob_id"?,
// "ts_ms", "html"?; flags 0x01. The decoder's checks are not applied.
Frame encode_clip_message(const ClipData& data);
// The 0x82 frame {"req_id", "code"}.
Frame encode_clip_reply(std::uint64_t req_id, ClipCode code);

std::string_view word_of(ClipKind v);
std::string_view word_of(ClipCode v);
cbor::Status read_value(cbor::Decoder& d, ClipKind& out);
cbor::Status read_value(cbor::Decoder& d, ClipCode& out);

}  // namespace velkrin::families
