#pragma once
// Capture (frames 0xC4-0xC7): the PC asks the phone for a photo or a scan and
// may withdraw the request; the phone reports its progress and names the
// transferred file that holds the result. Both directions use the same records.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/families/family.h"

namespace velkrin::families {

inline constexpr std::uint8_t CAPTURE_REQUEST = 0xC4;
inline constexpr std::uint8_t CAPTURE_STATUS = 0xC5;
inline constexpr std::uint8_t CAPTURE_RESULT = 0xC6;
inline constexpr std::uint8_t CAPTURE_CANCEL = 0xC7;

inline constexpr std::uint64_t kCaptureFileMax = 268435456;  // 256 MiB
inline constexpr std::uint32_t kCapturePagesMax = 200;

// Words are text strings only (a byte string is a wrong type). Every other
// word decodes as Unknown, written "unknown".
enum class CaptureKind : std::uint8_t { Photo, Scan, Unknown };
inline constexpr std::array<std::string_view, 3> kCaptureKindWords = {"photo", "scan", "unknown"};
enum class CaptureFormat : std::uint8_t { Jpeg, Heic, Pdf, Images, Unknown };
inline constexpr std::array<std::string_view, 5> kCaptureFormatWords = {"jpeg", "heic", "pdf", "images", "unknown"};
enum class CapturePhoneState : std::uint8_t { Shown, Sending, Declined, Busy, Unavailable, Failed, Unknown };
inline constexpr std::array<std::string_view, 7> kCapturePhoneStateWords = {
    "shown", "sending", "declined", "busy", "unavailable", "failed", "unknown"};

struct CaptureRequest {
  std::uint64_t req_id = 0;  // chosen by the PC
  CaptureKind kind = CaptureKind::Photo;
  std::optional<CaptureFormat> format;
  bool operator==(const CaptureRequest&) const = default;
};
struct CaptureStatus {
  std::uint64_t req_id = 0;
  CapturePhoneState state = CapturePhoneState::Unknown;
  std::optional<std::string> detail;  // for people; bounded only by the frame
  bool operator==(const CaptureStatus&) const = default;
};
struct CaptureResult {
  std::uint64_t req_id = 0;
  FileId file_id{};
  std::string name;  // one path component
  std::string mime;  // 1 to 127 bytes
  std::uint64_t size = 0;
  std::optional<std::uint32_t> pages;  // 1 to 200
  bool operator==(const CaptureResult&) const = default;
};
struct CaptureCancel {
  std::uint64_t req_id = 0;
  bool operator==(const CaptureCancel&) const = default;
};

using CaptureMsg = std::variant<CaptureRequest, CaptureStatus, CaptureResult, CaptureCancel>;

// NotMine outside 0xC4-0xC7; then "missing CBOR flag", "cbor: ...", and for a
// result in order: "capture mime", the inbox-name refusal, "capture name must
// be one component", "capture result too large", "capture pages". Stateless.
FamilyDecode<CaptureMsg> decode_capture_msg(const Frame& frame);

// Any record as its frame (flags 0x01); the decoder's checks are not applied.
Frame encode_capture_message(const CaptureMsg& msg);

// Without CAP_CAPTURE in peer_caps: 100 "peer does not support capture
// frames; nothing sent" and write is not called. Otherwise write's result.
std::expected<void, ProtocolError> send_capture_message(std::uint32_t peer_caps, const CaptureMsg& msg,
                                                        const FrameWriter& write);

std::string_view word_of(CaptureKind v);
std::string_view word_of(CaptureFormat v);
std::string_view word_of(CapturePhoneState v);
cbor::Status read_value(cbor::Decoder& d, CaptureKind& out);
cbor::Status read_value(cbor::Decoder& d, CaptureFormat& out);
cbor::Status read_value(cbor::Decoder& d, CapturePhoneState& out);

}  // namespace velkrin::families
