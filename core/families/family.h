#pragma once
// What every extension family shares: which family owns a frame type, the
// three outcomes of a family decoder, the capability bits, and the small
// readers and writers that make all family bodies follow one set of rules.
//
// Family bodies are one CBOR map with text keys. Reading: the CBOR flag must be
// set (else 101 "missing CBOR flag", before a payload byte is looked at); tags
// are skipped; definite and indefinite maps; keys are definite text or byte
// strings of at most 4096 bytes; unknown keys are skipped with their values
// (which must still be well-formed and nest at most 256 deep); null and
// undefined in an optional field mean absent; a body that does not decode is
// 101 "cbor: " and the decoder's description. Writing: flags 0x01, one definite
// map, keys in the family's order, absent optionals left out, shortest integers.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/cbor/cbor.h"
#include "core/wire/cbor_body.h"
#include "core/wire/frame.h"
#include "core/wire/protocol_error.h"

namespace velkrin::families {

using wire::Frame;
using wire::ProtocolError;

using FileId = std::array<std::uint8_t, 16>;
using Digest = std::array<std::uint8_t, 32>;

// ---------------------------------------------------------------------------
// Capability bits (the Caps word of Hello). The same values as session::caps.

inline constexpr std::uint32_t CAP_CLIP = 0x1;
inline constexpr std::uint32_t CAP_BATCH = 0x2;
inline constexpr std::uint32_t CAP_INLINE = 0x4;
inline constexpr std::uint32_t CAP_EDIT = 0x8;
inline constexpr std::uint32_t CAP_BROWSE = 0x10;
inline constexpr std::uint32_t CAP_SYNC = 0x20;
inline constexpr std::uint32_t CAP_BACKUP = 0x80;
inline constexpr std::uint32_t CAP_CAPTURE = 0x100;
inline constexpr std::uint32_t CAP_PRINT = 0x200;
inline constexpr std::uint32_t CAP_REMOTE = 0x1000;
inline constexpr std::uint32_t CAP_OPEN = 0x2000;
inline constexpr std::uint32_t CAP_LINK = 0x4000;
inline constexpr std::uint32_t CAP_UPDATE = 0x8000;

// ---------------------------------------------------------------------------
// Routing

// The owner of a type byte's range. MediaStream and Links are handled outside
// the families (the stream service and the registered links handler).
enum class ExtensionFamily : std::uint8_t {
  NotExtension,  // a core type, below 0x80
  MediaStream,   // 0xB0-0xB3
  Remote,        // 0xB8-0xBF
  Edit,          // 0x90-0x96
  Links,         // 0xA0-0xAF
  Browse,        // 0x98-0x9F
  Open,          // 0xCC-0xCD
  Update,        // 0xD0-0xD7
  Capture,       // 0xC4-0xC7
  Print,         // 0xC8-0xCB
  Backup,        // 0xC0-0xC3
  Clip,          // 0x80-0x82, and every type of 0x80 or higher no other range takes
};

// The family whose decoder a frame of this type goes to; the first matching
// range wins, in the order of the list above.
ExtensionFamily route_extension(std::uint8_t type);
std::string_view family_name(ExtensionFamily f);
// False for the types that are routed but that no decoder accepts (0x83-0x8F,
// 0x97, 0xB4-0xB7, 0xBF, 0xCE, 0xCF, 0xD4-0xFF) and for core types. Such frames
// are ignored without an answer or a log line.
bool is_claimed(std::uint8_t type);

// ---------------------------------------------------------------------------
// Decoder outcome

struct NotMine {
  bool operator==(const NotMine&) const = default;
};
struct Malformed {
  ProtocolError error;
};

// What a family decoder gives for one frame: its message, "not mine" (the type
// is not one the family accepts) or "malformed" (101 with the family's text).
template <typename M>
class FamilyDecode {
 public:
  enum class Outcome : std::uint8_t { Message, NotMine, Malformed };

  FamilyDecode(M message) : v_(std::in_place_index<0>, std::move(message)) {}  // NOLINT: implicit on purpose
  FamilyDecode(NotMine) : v_(std::in_place_index<1>) {}                        // NOLINT
  FamilyDecode(Malformed m) : v_(std::in_place_index<2>, std::move(m)) {}      // NOLINT

  Outcome outcome() const { return static_cast<Outcome>(v_.index()); }
  bool is_message() const { return v_.index() == 0; }
  bool is_not_mine() const { return v_.index() == 1; }
  bool is_malformed() const { return v_.index() == 2; }

  // Only for the matching outcome.
  const M& message() const& { return std::get<0>(v_); }
  M& message() & { return std::get<0>(v_); }
  M&& message() && { return std::get<0>(std::move(v_)); }
  const ProtocolError& error() const { return std::get<2>(v_).error; }

 private:
  std::variant<M, NotMine, Malformed> v_;
};

// ---------------------------------------------------------------------------
// Errors and shared checks

inline constexpr std::string_view kMissingCborFlag = "missing CBOR flag";

// 101 with the given text: every family's own refusal.
ProtocolError family_error(std::string_view text);
inline Malformed malformed(std::string_view text) { return Malformed{family_error(text)}; }
// The outcome of a message's own checks after it decoded.
using Check = std::expected<void, ProtocolError>;
inline Check fail(std::string_view text) { return std::unexpected(family_error(text)); }
inline Malformed malformed(ProtocolError e) { return Malformed{std::move(e)}; }

inline constexpr std::size_t kMimeMax = 127;  // MIME texts are shorter than 128 bytes
// Success below 128 bytes, else 101 "mime too long".
std::expected<void, ProtocolError> check_mime_length(std::string_view mime);

// The refusals of the senders whose peer lacks the family's bit (code 100).
inline constexpr std::string_view kNoPrintFrames = "peer does not support print frames; nothing sent";
inline constexpr std::string_view kNoCaptureFrames = "peer does not support capture frames; nothing sent";
inline constexpr std::string_view kNoEditFrames = "peer does not support edit frames; nothing sent";
inline constexpr std::string_view kNoOpenFrames = "peer does not support Open on PC; nothing sent";
inline constexpr std::string_view kNoUpdateFrames = "peer does not take updates; nothing sent";
// Success when peer_caps has bit, else 100 (VersionUnsupported) with refusal.
std::expected<void, ProtocolError> require_peer_cap(std::uint32_t peer_caps, std::uint32_t bit,
                                                    std::string_view refusal);

// Writes one frame on a session: its send_frame under the session's write
// lock. The senders call it at most once and return its result unchanged.
using FrameWriter = std::function<std::expected<void, ProtocolError>(const Frame&)>;

// The senders of the families that need a capability: without bit in
// peer_caps, require_peer_cap's refusal, and nothing is encoded or written;
// otherwise write's result for encode(msg).
template <typename Msg>
std::expected<void, ProtocolError> send_if_peer_cap(std::uint32_t peer_caps, std::uint32_t bit,
                                                    std::string_view refusal, Frame (*encode)(const Msg&),
                                                    const Msg& msg, const FrameWriter& write) {
  if (auto ok = require_peer_cap(peer_caps, bit, refusal); !ok) return ok;
  return write(encode(msg));
}

// ---------------------------------------------------------------------------
// Reading bodies

// The body of a CBOR frame: the flag first (the payload is not read without
// it), then fill(decoder, record) on a fresh decoder.
template <typename T, typename Fill>
std::expected<T, ProtocolError> decode_family_body(const Frame& frame, Fill&& fill) {
  if ((frame.flags & wire::kFlagCbor) == 0) return std::unexpected(family_error(kMissingCborFlag));
  return wire::decode_cbor_body<T>(frame.payload, std::forward<Fill>(fill));
}

// Which strings a family takes as the word of an enumerated value. Most take
// a byte string as they take a key; print and capture take text only.
enum class WordForm : std::uint8_t { TextOrBytes, Text };

// The word of an enumerated value: a definite string of at most 4096 bytes,
// read like a key; a string of a kind form does not take is a wrong type.
cbor::Result<std::string_view> read_word(cbor::Decoder& d, WordForm form = WordForm::TextOrBytes);
cbor::Error unknown_word(std::span<const std::string_view> words);

// Reads a word into an enumeration whose values are the positions in words.
// A word outside the list gives catch_all when there is one, else fails.
template <typename E, std::size_t N>
cbor::Status read_enum(cbor::Decoder& d, E& out, const std::array<std::string_view, N>& words,
                       std::optional<E> catch_all, WordForm form = WordForm::TextOrBytes) {
  auto w = read_word(d, form);
  if (!w) return std::unexpected(w.error());
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == *w) {
      out = static_cast<E>(i);
      return {};
    }
  }
  if (catch_all) {
    out = *catch_all;
    return {};
  }
  return std::unexpected(unknown_word(words));
}

// The word of a value: words[value], or fallback for a value past the list.
template <typename E, std::size_t N>
std::string_view enum_word(E value, const std::array<std::string_view, N>& words, std::string_view fallback) {
  const auto i = static_cast<std::size_t>(value);
  return i < N ? words[i] : fallback;
}

// A field that may be absent (then out keeps its value) but, when present,
// must be of its type: null is refused. For the few fields where absence has a
// meaning and null is a wrong type.
template <typename T>
cbor::Field absent_default(std::string_view name, T& out) {
  return {name, cbor::Presence::Optional, &out, +[](cbor::Decoder& d, void* p) -> cbor::Status {
            using cbor::read_value;
            return read_value(d, *static_cast<T*>(p));
          }};
}

// As absent_default for a field read by fn(Decoder&) -> Status; fn must
// outlive the read_map call.
template <typename F>
cbor::Field absent_default_with(std::string_view name, F& fn) {
  return {name, cbor::Presence::Optional, &fn,
          +[](cbor::Decoder& d, void* p) -> cbor::Status { return (*static_cast<F*>(p))(d); }};
}

// An array (definite or indefinite) of texts, appended to out.
cbor::Status read_text_list(cbor::Decoder& d, std::vector<std::string>& out);

// ---------------------------------------------------------------------------
// Writing bodies

// An array header with the number of texts, then each as a definite text.
void encode_text_list(cbor::Encoder& e, std::span<const std::string> texts);

// A frame with flags 0x01 and the encoder's bytes.
inline Frame family_frame(std::uint8_t type, cbor::Encoder& e) { return Frame{e.take(), type, wire::kFlagCbor}; }

// Big-endian helpers of the binary bodies.
void put_be16(Bytes& out, std::uint16_t v);
void put_be64(Bytes& out, std::uint64_t v);
std::uint16_t get_be16(const std::uint8_t* p);
std::uint64_t get_be64(const std::uint8_t* p);

}  // namespace velkrin::families
