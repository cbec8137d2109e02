/*
 * Converts clipboard and text records to CBOR map frames and back. A decoder reads the whole map
 * first, then settles the optional html against the size of the main content, and checks the size
 * limits last, so a body that fails to parse is reported as such before its size counts. The
 * encoders write the record as it stands.
 */
#include "core/wire/clipboard_messages.h"

#include "core/families/keep_inline.h"
#include "core/wire/cbor_body.h"

namespace velkrin::wire {

std::expected<Clipboard, ProtocolError> decode_clipboard_body(ByteView payload) {
  auto r = decode_cbor_body<Clipboard>(payload, [](cbor::Decoder& d, Clipboard& c) {
    return cbor::read_map(d, {cbor::required("id", c.id), cbor::required("mime", c.mime), cbor::required("data", c.data),
                              cbor::required("ts_ms", c.ts_ms), cbor::optional("html", c.html)});
  });
  if (!r) return r;
  // HTML means something only beside text; a non-text clipboard never carries it further.
  if (r->mime.starts_with("text/"))
    r->html = families::keep_inline_bytes(std::move(r->html), r->data.size());
  else
    r->html.reset();
  // The limit itself passes: 1048576 bytes are accepted, 1048577 refused. When the mime is too
  // long as well, this error is the one reported.
  if (r->data.size() > kClipboardDataMax) return std::unexpected(error_new(ErrorCode::ClipboardTooLarge, "clipboard"));
  if (r->mime.size() > kClipboardMimeMax) return std::unexpected(error_new(ErrorCode::MalformedFrame, "mime"));
  return r;
}

std::expected<Text, ProtocolError> decode_text_body(ByteView payload) {
  auto r = decode_cbor_body<Text>(payload, [](cbor::Decoder& d, Text& t) {
    return cbor::read_map(d, {cbor::required("id", t.id), cbor::required("text", t.text), cbor::optional("html", t.html)});
  });
  if (!r) return r;
  r->html = families::keep_inline_bytes(std::move(r->html), r->text.size());
  if (r->text.size() > kTextMax) return std::unexpected(error_new(ErrorCode::FrameTooLarge, "text too large"));
  return r;
}

// Serves both acknowledgements, as ClipboardAck and TextAck each hold just an id.
std::expected<std::uint64_t, ProtocolError> decode_id_body(ByteView payload) {
  auto r = decode_cbor_body<ClipboardAck>(payload, [](cbor::Decoder& d, ClipboardAck& a) {
    return cbor::read_map(d, {cbor::required("id", a.id)});
  });
  if (!r) return std::unexpected(r.error());
  return r->id;
}

Frame encode_clipboard(const Clipboard& c) {
  cbor::Encoder enc;
  // The map header states its number of pairs in advance, so it must match the keys written below:
  // a new key has to raise both counts.
  enc.map(c.html ? 5 : 4);
  enc.key("id").uint(c.id);
  enc.key("mime").text(c.mime);
  enc.key("data").bytes(c.data);
  enc.key("ts_ms").uint(c.ts_ms);
  if (c.html) enc.key("html").text(*c.html);
  return cbor_frame(FrameType::Clipboard, enc.take());
}

Frame encode_text(const Text& t) {
  cbor::Encoder enc;
  // Counts id and text, plus html when present, under the same condition as the last key.
  enc.map(t.html ? 3 : 2);
  enc.key("id").uint(t.id);
  enc.key("text").text(t.text);
  if (t.html) enc.key("html").text(*t.html);
  return cbor_frame(FrameType::Text, enc.take());
}

Frame encode_id_map(FrameType type, std::uint64_t id) {
  return cbor_frame(type, cbor::Encoder().map(1).key("id").uint(id).take());
}

}  // namespace velkrin::wire
