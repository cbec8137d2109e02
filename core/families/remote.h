#pragma once
// Remote control (frames 0xB8-0xBE): the phone drives the PC's pointer,
// buttons, keys, typed text and presenter; the PC reports the state of remote
// control with REMOTE_STATE. One message type covers both directions.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/cbor/cbor.h"
#include "core/families/family.h"

namespace velkrin::families {

inline constexpr std::uint8_t REMOTE_OPEN = 0xB8;
inline constexpr std::uint8_t REMOTE_STATE = 0xB9;
inline constexpr std::uint8_t REMOTE_POINTER = 0xBA;
inline constexpr std::uint8_t REMOTE_BUTTON = 0xBB;
inline constexpr std::uint8_t REMOTE_KEY = 0xBC;
inline constexpr std::uint8_t REMOTE_TEXT = 0xBD;
inline constexpr std::uint8_t REMOTE_PRESENTER = 0xBE;

inline constexpr std::size_t kRemoteTextMax = 1024;
inline constexpr std::size_t kRemotePointerLen = 8;

// Every other word decodes as Unknown, written "unknown".
enum class RemoteStateCode : std::uint8_t { Allowed, Asking, Denied, Paused, SecureDesktop, Closed, Unknown };
inline constexpr std::array<std::string_view, 7> kRemoteStateWords = {"allowed",        "asking", "denied", "paused",
                                                                      "secure_desktop", "closed", "unknown"};

// No catch-all: another word makes the body malformed.
enum class MouseButton : std::uint8_t { Left, Right, Middle };
inline constexpr std::array<std::string_view, 3> kMouseButtonWords = {"left", "right", "middle"};

enum class PointerAction : std::uint8_t { Click, Double, Down, Up };
inline constexpr std::array<std::string_view, 4> kPointerActionWords = {"click", "double", "down", "up"};

// Every other word decodes as Unknown, written "unknown"; the PC ignores it.
enum class PresenterAction : std::uint8_t { Next, Prev, Start, End, Black, LaserOn, LaserOff, Unknown };
inline constexpr std::array<std::string_view, 8> kPresenterWords = {"next",  "prev",     "start",     "end",
                                                                    "black", "laser_on", "laser_off", "unknown"};

// Pointer kinds the PC acts on; other kinds decode and are ignored.
inline constexpr std::uint8_t kPointerMove = 0;
inline constexpr std::uint8_t kPointerScroll = 1;
inline constexpr std::uint8_t kPointerZoom = 2;
inline constexpr std::uint8_t kPointerLaser = 3;

// "mods" bits the PC uses.
inline constexpr std::uint8_t kModCtrl = 0x1;
inline constexpr std::uint8_t kModAlt = 0x2;
inline constexpr std::uint8_t kModShift = 0x4;
inline constexpr std::uint8_t kModWin = 0x8;

struct RemoteOpen {
  bool open = false;  // true asks to start, false ends
  bool operator==(const RemoteOpen&) const = default;
};
struct RemoteState {
  RemoteStateCode state = RemoteStateCode::Unknown;
  std::optional<std::uint32_t> pause_ms;
  bool operator==(const RemoteState&) const = default;
};
// The 8-byte binary body: kind, a reserved signed word, dt, then a and b.
// Move/scroll: a, b are deltas; zoom: a is the amount; laser: a, b are the
// position in ten-thousandths of the screen, a negative a hides the dot.
struct RemotePointer {
  std::int16_t reserved = 0;
  std::int16_t a = 0;
  std::int16_t b = 0;
  std::uint8_t kind = 0;
  std::uint8_t dt = 0;  // ms since the previous move
  bool operator==(const RemotePointer&) const = default;
};
struct RemoteButton {
  MouseButton button = MouseButton::Left;
  PointerAction action = PointerAction::Click;
  bool operator==(const RemoteButton&) const = default;
};
struct RemoteKey {
  std::string key;  // a key name; names the PC does not know are ignored by it
  std::uint8_t mods = 0;
  PointerAction action = PointerAction::Click;
  bool operator==(const RemoteKey&) const = default;
};
struct RemoteText {
  std::string text;  // at most 1024 bytes
  bool operator==(const RemoteText&) const = default;
};
struct RemotePresenter {
  PresenterAction action = PresenterAction::Unknown;
  bool operator==(const RemotePresenter&) const = default;
};

// In the order of the frame types.
using RemoteMsg =
    std::variant<RemoteOpen, RemoteState, RemotePointer, RemoteButton, RemoteKey, RemoteText, RemotePresenter>;

// NotMine outside 0xB8-0xBE. Texts: "missing CBOR flag", "REMOTE_POINTER is
// binary", "REMOTE_POINTER: short", "REMOTE_TEXT too long", "cbor: ...".
// Stateless; called on the session's reader thread.
FamilyDecode<RemoteMsg> decode_remote_msg(const Frame& frame);

// Any variant as its frame: flags 0x01 and a CBOR map, except REMOTE_POINTER
// (flags 0x00, 8 bytes). REMOTE_KEY leaves out mods 0 and action "click".
Frame encode_remote_reply(const RemoteMsg& msg);

// The pointer-action value: written as its word; read from a text or byte
// string of definite length (exact case), or from a map of one entry whose key
// is such a word (its value is skipped). Anything else fails.
void encode_pointer_action(PointerAction action, cbor::Encoder& e);
cbor::Result<PointerAction> decode_pointer_action(cbor::Decoder& d);

std::string_view word_of(RemoteStateCode v);
std::string_view word_of(MouseButton v);
std::string_view word_of(PointerAction v);
std::string_view word_of(PresenterAction v);

// So that the enumerations can be fields of a map table.
cbor::Status read_value(cbor::Decoder& d, RemoteStateCode& out);
cbor::Status read_value(cbor::Decoder& d, MouseButton& out);
cbor::Status read_value(cbor::Decoder& d, PointerAction& out);
cbor::Status read_value(cbor::Decoder& d, PresenterAction& out);

}  // namespace velkrin::families
