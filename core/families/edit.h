#pragma once
// Edit sessions (frames 0x90-0x96): the phone hands a file to the PC for
// editing in a PC application and gets every save back as a new version.
// Every message has a CBOR body; the decoder accepts all seven whoever sent
// them (the PC ignores an EditUpdate or EditOpened from the phone).
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/families/family.h"

namespace velkrin::families {

inline constexpr std::uint8_t EDIT_OPEN = 0x90;
inline constexpr std::uint8_t EDIT_OPENED = 0x91;
inline constexpr std::uint8_t EDIT_UPDATE = 0x92;
inline constexpr std::uint8_t EDIT_RESULT = 0x93;
inline constexpr std::uint8_t EDIT_CLOSE = 0x94;
inline constexpr std::uint8_t EDIT_ERROR = 0x95;
inline constexpr std::uint8_t EDIT_SESSIONS = 0x96;

inline constexpr std::uint64_t kEditSizeMax = 0x7FFFFFFFFFFFFFFF;  // 2^63 - 1
inline constexpr std::size_t kEditAppMax = 128;
inline constexpr std::size_t kEditOpenedNameMax = 255;
inline constexpr std::size_t kEditDetailMax = 256;
inline constexpr std::size_t kEditSessionsMax = 256;

using SessionId = std::array<std::uint8_t, 16>;

// Every word outside a list decodes as its last value.
enum class EditOutcome : std::uint8_t { Applied, KeptBoth, Unchanged, Failed, Unknown };
inline constexpr std::array<std::string_view, 5> kEditOutcomeWords = {"applied", "kept_both", "unchanged", "failed",
                                                                      "unknown"};
enum class EditCloseReason : std::uint8_t { Stopped, Deleted, Unknown, Other };
inline constexpr std::array<std::string_view, 4> kEditCloseReasonWords = {"stopped", "deleted", "unknown", "other"};
enum class EditErrorCode : std::uint8_t { NoApp, Io, Transfer, Denied, Busy, Unknown };
inline constexpr std::array<std::string_view, 6> kEditErrorCodeWords = {"no_app", "io",   "transfer",
                                                                        "denied", "busy", "unknown"};

struct EditOpen {  // phone: a file to edit
  SessionId session_id{};
  FileId file_id{};
  std::string name;  // one path component
  std::uint64_t size = 0;
  Digest blake3{};
  std::optional<std::string> mime;  // below 128 bytes
  bool operator==(const EditOpen&) const = default;
};
struct EditOpened {  // PC: the file is open in an application
  SessionId session_id{};
  std::optional<std::string> app;  // at most 128 bytes
  std::string name;                // at most 255 bytes
  bool operator==(const EditOpened&) const = default;
};
struct EditUpdate {  // PC: a saved version, sent next as a file under file_id
  SessionId session_id{};
  std::uint64_t version = 1;  // 1 or more
  FileId file_id{};
  std::uint64_t size = 0;
  Digest blake3{};
  Digest base_blake3{};
  std::optional<std::int64_t> mtime_ms;
  bool operator==(const EditUpdate&) const = default;
};
struct EditResult {  // phone: how it took a version
  SessionId session_id{};
  std::uint64_t version = 0;
  EditOutcome outcome = EditOutcome::Unknown;
  Digest blake3{};
  bool operator==(const EditResult&) const = default;
};
struct EditClose {
  SessionId session_id{};
  EditCloseReason reason = EditCloseReason::Other;
  bool operator==(const EditClose&) const = default;
};
struct EditError {
  SessionId session_id{};
  EditErrorCode code = EditErrorCode::Unknown;
  std::optional<std::string> detail;  // at most 256 bytes
  bool operator==(const EditError&) const = default;
};
struct EditSessions {           // phone, after a reconnect: the ids it holds
  std::vector<Bytes> sessions;  // entries of any length; at most 256
  bool operator==(const EditSessions&) const = default;
};

// In the order of the frame types.
using EditMsg = std::variant<EditOpen, EditOpened, EditUpdate, EditResult, EditClose, EditError, EditSessions>;

// NotMine outside 0x90-0x96; "missing CBOR flag"; "cbor: ..." (ids and digests
// of the wrong length among them); then each message's checks in order:
// EditOpen "edit name must be one component", the inbox-name refusal, "edit
// size", "mime too long"; EditOpened "app too long", "name too long";
// EditUpdate "edit update size/version"; EditError "detail too long";
// EditSessions "too many edit sessions". Stateless.
FamilyDecode<EditMsg> decode_edit_msg(const Frame& frame);

// The frame of the message's type with flags 0x01; absent optionals left out,
// mtime_ms as a signed integer. The decoder's checks are not applied.
Frame encode_edit_message(const EditMsg& msg);

// Without CAP_EDIT in peer_caps: 100 "peer does not support edit frames;
// nothing sent" and write is not called. Otherwise write's result.
std::expected<void, ProtocolError> send_edit_message(std::uint32_t peer_caps, const EditMsg& msg,
                                                     const FrameWriter& write);

std::string_view word_of(EditOutcome v);
std::string_view word_of(EditCloseReason v);
std::string_view word_of(EditErrorCode v);
cbor::Status read_value(cbor::Decoder& d, EditOutcome& out);
cbor::Status read_value(cbor::Decoder& d, EditCloseReason& out);
cbor::Status read_value(cbor::Decoder& d, EditErrorCode& out);

}  // namespace velkrin::families
