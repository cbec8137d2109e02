#pragma once
// Clipboard contents and texts, each acknowledged with the same id:
// Clipboard (0x30) / ClipboardAck (0x31), Text (0x32) / TextAck (0x33).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/wire/frame.h"
#include "core/wire/protocol_error.h"

namespace velkrin::wire {

inline constexpr std::size_t kClipboardDataMax = 1048576;
inline constexpr std::size_t kClipboardMimeMax = 127;
inline constexpr std::size_t kTextMax = 1048576;
inline constexpr std::string_view kPlainTextMime = "text/plain;charset=utf-8";

struct Clipboard {
  std::uint64_t id = 0;
  std::string mime;
  Bytes data;
  std::uint64_t ts_ms = 0;
  std::optional<std::string> html;
  bool operator==(const Clipboard&) const = default;
};
struct ClipboardAck {
  std::uint64_t id = 0;
  bool operator==(const ClipboardAck&) const = default;
};
struct Text {
  std::uint64_t id = 0;
  std::string text;
  std::optional<std::string> html;
  bool operator==(const Text&) const = default;
};
struct TextAck {
  std::uint64_t id = 0;
  bool operator==(const TextAck&) const = default;
};

// Clipboard: html survives only with a mime beginning "text/" (exact case)
// and within keep_inline_bytes; then 400 "clipboard" (data above 1 MiB),
// 101 "mime" (mime above 127 bytes). Dropping html is silent.
std::expected<Clipboard, ProtocolError> decode_clipboard_body(ByteView payload);
// Text: html within keep_inline_bytes; then 102 "text too large".
std::expected<Text, ProtocolError> decode_text_body(ByteView payload);
// {"id"} of an acknowledgement; other keys are skipped.
std::expected<std::uint64_t, ProtocolError> decode_id_body(ByteView payload);

// Type 0x30, flags 0x01: "id", "mime", "data", "ts_ms", "html" (only when present).
Frame encode_clipboard(const Clipboard& c);
// Type 0x32, flags 0x01: "id", "text", "html" (only when present).
Frame encode_text(const Text& t);
// The one-entry map {"id": id}, as an acknowledgement frame of the given type
// (ClipboardAck or TextAck), flags 0x01.
Frame encode_id_map(FrameType type, std::uint64_t id);
inline Frame encode_clipboard_ack(std::uint64_t id) { return encode_id_map(FrameType::ClipboardAck, id); }
inline Frame encode_text_ack(std::uint64_t id) { return encode_id_map(FrameType::TextAck, id); }

}  // namespace velkrin::wire
