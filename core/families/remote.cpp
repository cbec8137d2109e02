/*
 * Decodes remote-control frames into RemoteMsg and encodes such messages back into frames.
 * decode_remote_msg picks the decoder by frame type: REMOTE_POINTER is a fixed binary record, the
 * other types in its switch are CBOR maps. Decoding errors become malformed results, and a type
 * outside the switch becomes NotMine, so a caller can tell a bad frame from a foreign one.
 */
#include "core/families/remote.h"

#include <fmt/format.h>

namespace velkrin::families {

std::string_view word_of(RemoteStateCode v) { return enum_word(v, kRemoteStateWords, "unknown"); }
std::string_view word_of(MouseButton v) { return enum_word(v, kMouseButtonWords, "left"); }
std::string_view word_of(PointerAction v) { return enum_word(v, kPointerActionWords, "click"); }
std::string_view word_of(PresenterAction v) { return enum_word(v, kPresenterWords, "unknown"); }

cbor::Status read_value(cbor::Decoder& d, RemoteStateCode& out) {
  return read_enum(d, out, kRemoteStateWords, std::optional(RemoteStateCode::Unknown));
}
cbor::Status read_value(cbor::Decoder& d, MouseButton& out) {
  // The empty optional gives read_enum no catch-all, so an unknown button word is an error, where
  // RemoteStateCode and PresenterAction turn into Unknown.
  return read_enum(d, out, kMouseButtonWords, std::optional<MouseButton>());
}
cbor::Status read_value(cbor::Decoder& d, PresenterAction& out) {
  return read_enum(d, out, kPresenterWords, std::optional(PresenterAction::Unknown));
}
// Goes through decode_pointer_action so that an action inside a map may take both forms, the plain
// word and the one-entry map.
cbor::Status read_value(cbor::Decoder& d, PointerAction& out) {
  auto a = decode_pointer_action(d);
  if (!a) return std::unexpected(a.error());
  out = *a;
  return {};
}

void encode_pointer_action(PointerAction action, cbor::Encoder& e) { e.text(word_of(action)); }

namespace {

std::unexpected<cbor::Error> not_an_action(std::string_view found) {
  return cbor::fail(fmt::format("invalid type: {}, expected enum PointerAction", found));
}

cbor::Result<PointerAction> pointer_action_word(cbor::Decoder& d) {
  PointerAction out{};
  // The comparison below relies on the exact error text that read_enum gives for a chunked string;
  // if that text changes, the special message is lost.
  if (auto st = read_enum(d, out, kPointerActionWords, std::optional<PointerAction>()); !st) {
    // A string sent in chunks is not a word of this enum at all.
    if (st.error().what == "invalid key: indefinite-length string") return not_an_action("indefinite-length string");
    return std::unexpected(st.error());
  }
  return out;
}

}  // namespace

// Peeks at the type of the next item to choose the form: strings go to the word reader, a map to
// the one-entry reader, and the rest, such as a number, is refused by its type name.
cbor::Result<PointerAction> decode_pointer_action(cbor::Decoder& d) {
  auto m = d.peek();
  if (!m) return std::unexpected(m.error());
  if (*m == cbor::Major::Text || *m == cbor::Major::Bytes) return pointer_action_word(d);
  if (*m != cbor::Major::Map) return not_an_action(cbor::major_name(*m));
  // The form of an enum written as a one-entry map: {"click": ...}.
  return cbor::read_one_entry_map(d, pointer_action_word,
                                  [](cbor::OneEntryFault) { return not_an_action("map of another size"); });
}

namespace {

FamilyDecode<RemoteMsg> decode_pointer(const Frame& f) {
  if (f.flags & wire::kFlagCbor) return malformed("REMOTE_POINTER is binary");
  // The reads below go up to byte 7, so a short payload must be refused first; a longer one passes
  // and its extra bytes are ignored.
  if (f.payload.size() < kRemotePointerLen) return malformed("REMOTE_POINTER: short");
  const std::uint8_t* p = f.payload.data();
  RemotePointer ptr;
  ptr.kind = p[0];
  // The cast restores the sign: bytes FF FE are 65534 unsigned and -2 as a 16-bit value.
  ptr.reserved = static_cast<std::int16_t>(get_be16(p + 1));
  ptr.dt = p[3];
  ptr.a = static_cast<std::int16_t>(get_be16(p + 4));
  ptr.b = static_cast<std::int16_t>(get_be16(p + 6));
  return RemoteMsg{ptr};
}

// Shared path for messages that need no check after decoding: T names the message type and fill
// reads the map into it.
template <typename T, typename Fill>
FamilyDecode<RemoteMsg> remote_cbor_msg(const Frame& f, Fill&& fill) {
  auto r = decode_family_body<T>(f, std::forward<Fill>(fill));
  if (!r) return malformed(std::move(r.error()));
  return RemoteMsg{std::move(*r)};
}

}  // namespace

FamilyDecode<RemoteMsg> decode_remote_msg(const Frame& frame) {
  switch (frame.type) {
    case REMOTE_OPEN:
      return remote_cbor_msg<RemoteOpen>(
          frame, [](cbor::Decoder& d, RemoteOpen& m) { return cbor::read_map(d, {cbor::required("open", m.open)}); });
    case REMOTE_STATE:
      return remote_cbor_msg<RemoteState>(frame, [](cbor::Decoder& d, RemoteState& m) {
        return cbor::read_map(d, {cbor::required("state", m.state), cbor::optional("pause_ms", m.pause_ms)});
      });
    case REMOTE_POINTER:
      return decode_pointer(frame);
    case REMOTE_BUTTON:
      return remote_cbor_msg<RemoteButton>(frame, [](cbor::Decoder& d, RemoteButton& m) {
        return cbor::read_map(d, {cbor::required("button", m.button), cbor::required("action", m.action)});
      });
    case REMOTE_KEY:
      return remote_cbor_msg<RemoteKey>(frame, [](cbor::Decoder& d, RemoteKey& m) {
        // mods and action may be missing, matching encode_remote_reply, which leaves them out at 0
        // and Click.
        return cbor::read_map(
            d, {cbor::required("key", m.key), cbor::defaulted("mods", m.mods), cbor::defaulted("action", m.action)});
      });
    case REMOTE_TEXT: {
      auto r = decode_family_body<RemoteText>(
          frame, [](cbor::Decoder& d, RemoteText& m) { return cbor::read_map(d, {cbor::required("text", m.text)}); });
      if (!r) return malformed(std::move(r.error()));
      // This check is why REMOTE_TEXT doesn't use remote_cbor_msg. It counts bytes, not
      // characters, and a text of exactly kRemoteTextMax passes.
      if (r->text.size() > kRemoteTextMax) return malformed("REMOTE_TEXT too long");
      return RemoteMsg{std::move(*r)};
    }
    case REMOTE_PRESENTER:
      return remote_cbor_msg<RemotePresenter>(frame, [](cbor::Decoder& d, RemotePresenter& m) {
        return cbor::read_map(d, {cbor::required("action", m.action)});
      });
    default:
      return NotMine{};
  }
}

Frame encode_remote_reply(const RemoteMsg& msg) {
  // One overload for each message type; std::visit doesn't compile if an alternative of RemoteMsg
  // has none.
  struct {
    Frame operator()(const RemoteOpen& m) const {
      cbor::Encoder e;
      e.map(1).key("open").boolean(m.open);
      return family_frame(REMOTE_OPEN, e);
    }
    Frame operator()(const RemoteState& m) const {
      cbor::Encoder e;
      e.map(m.pause_ms ? 2 : 1).key("state").text(word_of(m.state));
      if (m.pause_ms) e.key("pause_ms").uint(*m.pause_ms);
      return family_frame(REMOTE_STATE, e);
    }
    Frame operator()(const RemotePointer& m) const {
      Bytes b;
      b.reserve(kRemotePointerLen);
      b.push_back(m.kind);
      put_be16(b, static_cast<std::uint16_t>(m.reserved));
      b.push_back(m.dt);
      put_be16(b, static_cast<std::uint16_t>(m.a));
      put_be16(b, static_cast<std::uint16_t>(m.b));
      // Flags stay 0 because decode_pointer refuses a pointer frame marked as CBOR.
      return Frame{std::move(b), REMOTE_POINTER, 0};
    }
    Frame operator()(const RemoteButton& m) const {
      cbor::Encoder e;
      e.map(2).key("button").text(word_of(m.button));
      e.key("action");
      encode_pointer_action(m.action, e);
      return family_frame(REMOTE_BUTTON, e);
    }
    Frame operator()(const RemoteKey& m) const {
      const bool mods = m.mods != 0;
      const bool action = m.action != PointerAction::Click;
      cbor::Encoder e;
      // The entry count must equal the keys written after it: a message with mods 2 and action
      // Click gives 1 + 1 + 0 = 2 entries.
      e.map(1 + (mods ? 1 : 0) + (action ? 1 : 0)).key("key").text(m.key);
      if (mods) e.key("mods").uint(m.mods);
      if (action) {
        e.key("action");
        encode_pointer_action(m.action, e);
      }
      return family_frame(REMOTE_KEY, e);
    }
    Frame operator()(const RemoteText& m) const {
      cbor::Encoder e;
      e.map(1).key("text").text(m.text);
      return family_frame(REMOTE_TEXT, e);
    }
    Frame operator()(const RemotePresenter& m) const {
      cbor::Encoder e;
      e.map(1).key("action").text(word_of(m.action));
      return family_frame(REMOTE_PRESENTER, e);
    }
  } visitor;
  return std::visit(visitor, msg);
}

}  // namespace velkrin::families
