/*
 * Decodes clipboard pull, data and error frames and encodes the latter two. A data frame passes
 * through check_clip_data between parsing and delivery, which enforces that content is either
 * inline or named by a blob id. Other frame types are disowned without reading the body. The
 * functions keep no state.
 */
#include "core/families/clip.h"

#include "core/text/utf8.h"

namespace velkrin::families {

std::string_view word_of(ClipKind v) { return enum_word(v, kClipKindWords, "text"); }
std::string_view word_of(ClipCode v) { return enum_word(v, kClipCodeWords, "unknown"); }
// No catch-all is given for the kind, whereas an unfamiliar code below falls back on Unknown.
cbor::Status read_value(cbor::Decoder& d, ClipKind& out) {
  return read_enum(d, out, kClipKindWords, std::optional<ClipKind>());
}
cbor::Status read_value(cbor::Decoder& d, ClipCode& out) {
  return read_enum(d, out, kClipCodeWords, std::optional(ClipCode::Unknown));
}

namespace {

// Takes the record by mutable reference because it may change or drop html before judging the
// rest.
std::expected<void, ProtocolError> check_clip_data(ClipData& c) {
  // Html is kept only beside inline text. The test for data also makes the dereference in the next
  // branch valid.
  const bool inline_text = c.kind != ClipKind::Image && !c.blob_id && c.data;
  if (inline_text)
    c.html = keep_inline_bytes(std::move(c.html), c.data->size());
  else
    c.html.reset();
  if (c.mime.size() > kMimeMax) return std::unexpected(family_error("clip mime"));
  if (!c.data && !c.blob_id) return std::unexpected(family_error("clip data xor blob_id"));
  if (c.blob_id && !c.data) {
    // Blobs are for images only, with an id of exact length. The early return below matters: data
    // is empty here and the later checks dereference it.
    if (c.blob_id->size() != kClipBlobIdLen || c.kind != ClipKind::Image || c.size > kClipBlobMax)
      return std::unexpected(family_error("clip blob"));
    return {};
  }
  // Data is present by now, so a blob id as well means both were sent.
  if (c.blob_id) return std::unexpected(family_error("clip data xor blob_id"));
  // The declared size must equal the real byte count: size 5 with 4 bytes is refused, size 0 with
  // empty data is not.
  if (c.data->size() > kClipInlineMax || c.data->size() != c.size)
    return std::unexpected(family_error("clip inline size"));
  if (c.kind != ClipKind::Image && !text::is_valid_utf8(as_chars(*c.data)))
    return std::unexpected(family_error("clip text not utf-8"));
  return {};
}

}  // namespace

FamilyDecode<ClipMsg> decode_clip_msg(const Frame& frame) {
  switch (frame.type) {
    case CLIP_PULL: {
      auto r = decode_family_body<ClipPull>(
          frame, [](cbor::Decoder& d, ClipPull& m) { return cbor::read_map(d, {cbor::required("req_id", m.req_id)}); });
      if (!r) return malformed(std::move(r.error()));
      return ClipMsg{*r};
    }
    case CLIP_DATA: {
      auto r = decode_family_body<ClipData>(frame, [](cbor::Decoder& d, ClipData& m) {
        return cbor::read_map(
            d, {cbor::required("req_id", m.req_id), cbor::required("kind", m.kind), cbor::required("mime", m.mime),
                cbor::required("size", m.size), cbor::optional("data", m.data), cbor::optional("blob_id", m.blob_id),
                cbor::required("ts_ms", m.ts_ms), cbor::optional("html", m.html)});
      });
      if (!r) return malformed(std::move(r.error()));
      if (auto ok = check_clip_data(*r); !ok) return malformed(std::move(ok.error()));
      return ClipMsg{std::move(*r)};
    }
    case CLIP_ERROR: {
      auto r = decode_family_body<ClipError>(frame, [](cbor::Decoder& d, ClipError& m) {
        return cbor::read_map(d, {cbor::required("req_id", m.req_id), cbor::required("code", m.code)});
      });
      if (!r) return malformed(std::move(r.error()));
      return ClipMsg{*r};
    }
    default:
      return NotMine{};
  }
}

Frame encode_clip_message(const ClipData& c) {
  cbor::Encoder e;
  // Five required pairs plus one for each optional present: inline text with html gives 5 + 1 + 0
  // + 1 = 7. The content rules of check_clip_data are not applied here.
  e.map(5 + (c.data ? 1 : 0) + (c.blob_id ? 1 : 0) + (c.html ? 1 : 0));
  e.key("req_id").uint(c.req_id);
  e.key("kind").text(word_of(c.kind));
  e.key("mime").text(c.mime);
  e.key("size").uint(c.size);
  if (c.data) e.key("data").bytes(*c.data);
  if (c.blob_id) e.key("blob_id").bytes(*c.blob_id);
  e.key("ts_ms").uint(c.ts_ms);
  if (c.html) e.key("html").text(*c.html);
  return family_frame(CLIP_DATA, e);
}

Frame encode_clip_reply(std::uint64_t req_id, ClipCode code) {
  cbor::Encoder e;
  e.map(2).key("req_id").uint(req_id);
  e.key("code").text(word_of(code));
  return family_frame(CLIP_ERROR, e);
}

}  // namespace velkrin::families
