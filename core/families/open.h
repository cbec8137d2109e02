#pragma once
// Open on PC (frames 0xCC-0xCD): the phone asks the PC to open a web link or
// a file it has sent; the PC answers with a result word. check_open_url is the
// one test of whether a link may be opened, shared with the HTTPS route and
// the user interface.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/bytes.h"
#include "core/families/family.h"

namespace velkrin::families {

inline constexpr std::uint8_t OPEN_REQUEST = 0xCC;
inline constexpr std::uint8_t OPEN_RESULT = 0xCD;

inline constexpr std::size_t kOpenUrlMax = 8192;

// Other is the catch-all of a received word; it is written "failed".
enum class OpenResultCode : std::uint8_t { Opened, Asked, Scheme, Invalid, Blocked, Denied, Failed, Busy, Other };
inline constexpr std::array<std::string_view, 8> kOpenResultWords = {"opened",  "asked",  "scheme", "invalid",
                                                                     "blocked", "denied", "failed", "busy"};

// A link ("url") or a file the phone has sent ("file_id" and its "name").
// The decoder judges none of the combinations or lengths; the host does.
struct OpenRequest {
  std::uint64_t req_id = 0;
  std::optional<std::string> url;
  std::optional<Bytes> file_id;
  std::optional<std::string> name;
  bool operator==(const OpenRequest&) const = default;
};
struct OpenResult {
  std::uint64_t req_id = 0;
  OpenResultCode code = OpenResultCode::Other;
  bool operator==(const OpenResult&) const = default;
};

using OpenMsg = std::variant<OpenRequest, OpenResult>;

// NotMine outside 0xCC-0xCD; "missing CBOR flag"; "cbor: ..."; nothing else.
FamilyDecode<OpenMsg> decode_open_message(const Frame& frame);

// The host's open handler, as the session registers it. Runs on the session's
// reader thread.
using OpenHandler = std::function<void(OpenMsg)>;
// Decodes the frame and hands a message to the handler while the session's
// registration is alive; a malformed frame, a frame of another family and a
// message without a handler are dropped without a trace.
void decode_open_msg(const std::weak_ptr<const OpenHandler>& handler, const Frame& frame);

// None when the link may be opened; Scheme for a well-formed scheme other than
// http and https; Invalid for anything else that is refused (length outside 1
// to 8192, a byte outside the printable ASCII set or one of "<>\^`{|} and the
// double quote, no "//" after the scheme, an empty host). Looks at the text
// only: it neither resolves nor parses the host further.
std::optional<OpenResultCode> check_open_url(std::string_view url);

// OPEN_REQUEST: "req_id", then "url", "file_id", "name" when present;
// OPEN_RESULT: "req_id", "code". Flags 0x01.
Frame encode_open_message(const OpenMsg& msg);

// An OPEN_RESULT is written whatever the peer's capabilities (it answers the
// peer's request); an OPEN_REQUEST needs CAP_OPEN, else 100 "peer does not
// support Open on PC; nothing sent" and write is not called.
std::expected<void, ProtocolError> send_open_message(std::uint32_t peer_caps, const OpenMsg& msg,
                                                     const FrameWriter& write);

std::string_view word_of(OpenResultCode v);
cbor::Status read_value(cbor::Decoder& d, OpenResultCode& out);

}  // namespace velkrin::families
