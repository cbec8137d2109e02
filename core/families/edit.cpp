/*
 * Turns frames into edit messages and back. On the way in, decode_edit_msg picks the message type
 * from the frame type, and decode_edit_as reads the body with that type's read_fields and then
 * judges the values with its check. On the way out, a visitor writes the message as a CBOR map,
 * and send_edit_message does this for a peer that announced the edit capability. The code keeps no
 * state between calls. A new message type needs a read_fields, a check, a switch case and a
 * visitor overload.
 */
#include "core/families/edit.h"

#include "core/wire/inbox_name.h"

namespace velkrin::families {

std::string_view word_of(EditOutcome v) { return enum_word(v, kEditOutcomeWords, "unknown"); }
// "unknown" is a listed reason of its own here, so the fallback is "other". A reason read as
// "timeout" therefore becomes Other and goes out again as "other", while "unknown" survives the
// round trip.
std::string_view word_of(EditCloseReason v) { return enum_word(v, kEditCloseReasonWords, "other"); }
std::string_view word_of(EditErrorCode v) { return enum_word(v, kEditErrorCodeWords, "unknown"); }
cbor::Status read_value(cbor::Decoder& d, EditOutcome& out) {
  // Passing a fallback makes an unlisted word such as "merged" decode as Unknown instead of
  // failing the whole message. A value that is not text is still an error.
  return read_enum(d, out, kEditOutcomeWords, std::optional(EditOutcome::Unknown));
}
cbor::Status read_value(cbor::Decoder& d, EditCloseReason& out) {
  return read_enum(d, out, kEditCloseReasonWords, std::optional(EditCloseReason::Other));
}
cbor::Status read_value(cbor::Decoder& d, EditErrorCode& out) {
  return read_enum(d, out, kEditErrorCodeWords, std::optional(EditErrorCode::Unknown));
}

namespace {

// The slash test runs first, so "a:b/c", which breaks two rules, is refused as not being one
// component, while "a:b.txt" gets the refusal of check_inbox_name.
Check check(const EditOpen& m) {
  if (m.name.find('/') != std::string::npos) return fail("edit name must be one component");
  if (auto ok = wire::check_inbox_name(m.name); !ok) return ok;
  // 2^63 - 1 passes and 2^63 does not, so an accepted size also fits a signed 64-bit integer.
  if (m.size > kEditSizeMax) return fail("edit size");
  if (m.mime)
    if (auto ok = check_mime_length(*m.mime); !ok) return ok;
  return {};
}
// size() counts bytes, not characters, so a name in a non-Latin script reaches the limit with
// fewer than 255 characters.
Check check(const EditOpened& m) {
  if (m.app && m.app->size() > kEditAppMax) return fail("app too long");
  if (m.name.size() > kEditOpenedNameMax) return fail("name too long");
  return {};
}
// Versions start at 1, so 0 is refused; a size of 0, an empty file, is accepted. Both faults share
// one text.
Check check(const EditUpdate& m) {
  if (m.size > kEditSizeMax || m.version == 0) return fail("edit update size/version");
  return {};
}
// Nothing to judge beyond the field types, but the overload must exist because decode_edit_as
// calls check for every message type. A result with version 0 passes.
Check check(const EditResult&) { return {}; }
Check check(const EditClose&) { return {}; }
Check check(const EditError& m) {
  if (m.detail && m.detail->size() > kEditDetailMax) return fail("detail too long");
  return {};
}
Check check(const EditSessions& m) {
  if (m.sessions.size() > kEditSessionsMax) return fail("too many edit sessions");
  return {};
}

// These overloads settle presence, type and the fixed lengths: a session_id of 15 bytes fails here
// with a "cbor: ..." text and never reaches check.
cbor::Status read_fields(cbor::Decoder& d, EditOpen& m) {
  return cbor::read_map(d, {cbor::required("session_id", m.session_id), cbor::required("file_id", m.file_id),
                            cbor::required("name", m.name), cbor::required("size", m.size),
                            cbor::required("blake3", m.blake3), cbor::optional("mime", m.mime)});
}
cbor::Status read_fields(cbor::Decoder& d, EditOpened& m) {
  return cbor::read_map(
      d, {cbor::required("session_id", m.session_id), cbor::optional("app", m.app), cbor::required("name", m.name)});
}
// base_blake3 is required even for version 1. mtime_ms is signed, so a time before 1970 such as -5
// is accepted.
cbor::Status read_fields(cbor::Decoder& d, EditUpdate& m) {
  return cbor::read_map(
      d, {cbor::required("session_id", m.session_id), cbor::required("version", m.version),
          cbor::required("file_id", m.file_id), cbor::required("size", m.size), cbor::required("blake3", m.blake3),
          cbor::required("base_blake3", m.base_blake3), cbor::optional("mtime_ms", m.mtime_ms)});
}
cbor::Status read_fields(cbor::Decoder& d, EditResult& m) {
  return cbor::read_map(d, {cbor::required("session_id", m.session_id), cbor::required("version", m.version),
                            cbor::required("outcome", m.outcome), cbor::required("blake3", m.blake3)});
}
cbor::Status read_fields(cbor::Decoder& d, EditClose& m) {
  return cbor::read_map(d, {cbor::required("session_id", m.session_id), cbor::required("reason", m.reason)});
}
cbor::Status read_fields(cbor::Decoder& d, EditError& m) {
  return cbor::read_map(d, {cbor::required("session_id", m.session_id), cbor::required("code", m.code),
                            cbor::optional("detail", m.detail)});
}
cbor::Status read_fields(cbor::Decoder& d, EditSessions& m) {
  // The whole list is read before its length is judged.
  auto sessions = [&m](cbor::Decoder& e) {
    // The return type is spelled out because the two returns differ in type. Entries are read as
    // plain byte strings of any length, so an odd id does not spoil the list, but the first entry
    // that is not a byte string ends the read with its error.
    return cbor::read_array(e, [&m](cbor::Decoder& x) -> cbor::Status {
      auto b = x.read_bytes();
      if (!b) return std::unexpected(b.error());
      m.sessions.push_back(std::move(*b));
      return {};
    });
  };
  return cbor::read_map(d, {cbor::required_with("sessions", sessions)});
}

// Reads the body as T, then checks it, so a body with both a broken field and a value over its
// limit is refused for the field. T must be one of the alternatives of EditMsg.
template <typename T>
FamilyDecode<EditMsg> decode_edit_as(const Frame& f) {
  // The lambda is needed because read_fields is an overload set and cannot be passed by name
  // alone.
  auto r = decode_family_body<T>(f, [](cbor::Decoder& d, T& m) { return read_fields(d, m); });
  if (!r) return malformed(std::move(r.error()));
  if (auto ok = check(*r); !ok) return malformed(std::move(ok.error()));
  return EditMsg{std::move(*r)};
}

}  // namespace

FamilyDecode<EditMsg> decode_edit_msg(const Frame& frame) {
  switch (frame.type) {
    case EDIT_OPEN:
      return decode_edit_as<EditOpen>(frame);
    case EDIT_OPENED:
      return decode_edit_as<EditOpened>(frame);
    case EDIT_UPDATE:
      return decode_edit_as<EditUpdate>(frame);
    case EDIT_RESULT:
      return decode_edit_as<EditResult>(frame);
    case EDIT_CLOSE:
      return decode_edit_as<EditClose>(frame);
    case EDIT_ERROR:
      return decode_edit_as<EditError>(frame);
    case EDIT_SESSIONS:
      return decode_edit_as<EditSessions>(frame);
    default:
      // Not a refusal: the type belongs to another family, and the flags and body have not been
      // looked at.
      return NotMine{};
  }
}

Frame encode_edit_message(const EditMsg& msg) {
  // std::visit needs an overload for every alternative, so a message type added to EditMsg without
  // one does not compile.
  struct {
    Frame operator()(const EditOpen& m) const {
      cbor::Encoder e;
      // The map header announces its entry count before the entries, so 5 or 6 must match the keys
      // written below; an extra key without a changed count would make the body invalid CBOR.
      e.map(m.mime ? 6 : 5).key("session_id").bytes(m.session_id);
      e.key("file_id").bytes(m.file_id);
      e.key("name").text(m.name);
      e.key("size").uint(m.size);
      e.key("blake3").bytes(m.blake3);
      if (m.mime) e.key("mime").text(*m.mime);
      return family_frame(EDIT_OPEN, e);
    }
    Frame operator()(const EditOpened& m) const {
      cbor::Encoder e;
      // app goes between session_id and name; the golden bodies in the tests depend on that order.
      e.map(m.app ? 3 : 2).key("session_id").bytes(m.session_id);
      if (m.app) e.key("app").text(*m.app);
      e.key("name").text(m.name);
      return family_frame(EDIT_OPENED, e);
    }
    Frame operator()(const EditUpdate& m) const {
      cbor::Encoder e;
      e.map(m.mtime_ms ? 7 : 6).key("session_id").bytes(m.session_id);
      e.key("version").uint(m.version);
      e.key("file_id").bytes(m.file_id);
      e.key("size").uint(m.size);
      e.key("blake3").bytes(m.blake3);
      e.key("base_blake3").bytes(m.base_blake3);
      // int64 keeps the sign: -1 is written as a CBOR negative integer, which uint could not
      // express.
      if (m.mtime_ms) e.key("mtime_ms").int64(*m.mtime_ms);
      return family_frame(EDIT_UPDATE, e);
    }
    Frame operator()(const EditResult& m) const {
      cbor::Encoder e;
      e.map(4).key("session_id").bytes(m.session_id);
      e.key("version").uint(m.version);
      e.key("outcome").text(word_of(m.outcome));
      e.key("blake3").bytes(m.blake3);
      return family_frame(EDIT_RESULT, e);
    }
    Frame operator()(const EditClose& m) const {
      cbor::Encoder e;
      e.map(2).key("session_id").bytes(m.session_id);
      e.key("reason").text(word_of(m.reason));
      return family_frame(EDIT_CLOSE, e);
    }
    Frame operator()(const EditError& m) const {
      cbor::Encoder e;
      e.map(m.detail ? 3 : 2).key("session_id").bytes(m.session_id);
      e.key("code").text(word_of(m.code));
      if (m.detail) e.key("detail").text(*m.detail);
      return family_frame(EDIT_ERROR, e);
    }
    Frame operator()(const EditSessions& m) const {
      cbor::Encoder e;
      // The array header carries the number of ids, so it is written before the loop. The limit of
      // 256 is not applied here.
      e.map(1).key("sessions").array(m.sessions.size());
      for (const Bytes& s : m.sessions) e.bytes(s);
      return family_frame(EDIT_SESSIONS, e);
    }
  } visitor;
  return std::visit(visitor, msg);
}

std::expected<void, ProtocolError> send_edit_message(std::uint32_t peer_caps, const EditMsg& msg,
                                                     const FrameWriter& write) {
  // The encoder is handed over as a function along with the message, so the capability test and
  // the encoding both happen inside the helper.
  return send_if_peer_cap(peer_caps, CAP_EDIT, kNoEditFrames, encode_edit_message, msg, write);
}

}  // namespace velkrin::families
