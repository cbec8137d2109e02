/*
 * Turns capture frames into CaptureMsg records and back, and sends a record when the peer's
 * capabilities allow it. Decoding settles ownership from the type, then requires the CBOR flag,
 * then parses the body; a result must also pass check_capture_result before it is handed out.
 * Encoding picks the frame type from the variant's alternative and checks no values. Nothing is
 * kept between calls.
 */
#include "core/families/capture.h"

#include "core/wire/inbox_name.h"

namespace velkrin::families {

std::string_view word_of(CaptureKind v) { return enum_word(v, kCaptureKindWords, "unknown"); }
std::string_view word_of(CaptureFormat v) { return enum_word(v, kCaptureFormatWords, "unknown"); }
std::string_view word_of(CapturePhoneState v) { return enum_word(v, kCapturePhoneStateWords, "unknown"); }
cbor::Status read_value(cbor::Decoder& d, CaptureKind& out) {
  return read_enum(d, out, kCaptureKindWords, std::optional(CaptureKind::Unknown), WordForm::Text);
}
cbor::Status read_value(cbor::Decoder& d, CaptureFormat& out) {
  return read_enum(d, out, kCaptureFormatWords, std::optional(CaptureFormat::Unknown), WordForm::Text);
}
cbor::Status read_value(cbor::Decoder& d, CapturePhoneState& out) {
  return read_enum(d, out, kCapturePhoneStateWords, std::optional(CapturePhoneState::Unknown), WordForm::Text);
}

namespace {

// The first broken rule is the one reported, so the order of these tests is visible to callers: an
// empty mime together with pages 0 gives "capture mime".
std::expected<void, ProtocolError> check_capture_result(const CaptureResult& r) {
  if (r.mime.empty() || r.mime.size() > kMimeMax) return std::unexpected(family_error("capture mime"));
  if (auto ok = wire::check_inbox_name(r.name); !ok) return ok;
  // The inbox-name check lets a path such as "dir/a.jpg" through, so the single-component rule
  // needs its own test.
  if (r.name.find('/') != std::string::npos) return std::unexpected(family_error("capture name must be one component"));
  // The limit itself is allowed: 268435456 passes and 268435457 does not. A size of 0 passes too.
  if (r.size > kCaptureFileMax) return std::unexpected(family_error("capture result too large"));
  // An absent page count is fine; a present one must be 1 to 200.
  if (r.pages && (*r.pages < 1 || *r.pages > kCapturePagesMax)) return std::unexpected(family_error("capture pages"));
  return {};
}

// Serves the records that need nothing beyond a successful parse. CaptureResult is decoded
// separately because its checks must run between the parse and the wrapping into the variant.
template <typename T, typename Fill>
FamilyDecode<CaptureMsg> capture_cbor_msg(const Frame& f, Fill&& fill) {
  auto r = wire::decode_cbor_body<T>(f.payload, std::forward<Fill>(fill));
  if (!r) return malformed(std::move(r.error()));
  return CaptureMsg{std::move(*r)};
}

}  // namespace

FamilyDecode<CaptureMsg> decode_capture_msg(const Frame& frame) {
  // Clearing the two low bits maps 0xC4 to 0xC7 onto 0xC4, while 0xC8 stays 0xC8. This works only
  // because the range holds four types and starts at a multiple of four.
  if ((frame.type & 0xFC) != CAPTURE_REQUEST) return NotMine{};
  if ((frame.flags & wire::kFlagCbor) == 0) return malformed(kMissingCborFlag);
  switch (frame.type) {
    case CAPTURE_REQUEST:
      return capture_cbor_msg<CaptureRequest>(frame, [](cbor::Decoder& d, CaptureRequest& m) {
        return cbor::read_map(d, {cbor::required("req_id", m.req_id), cbor::required("kind", m.kind),
                                  cbor::optional("format", m.format)});
      });
    case CAPTURE_STATUS:
      return capture_cbor_msg<CaptureStatus>(frame, [](cbor::Decoder& d, CaptureStatus& m) {
        return cbor::read_map(d, {cbor::required("req_id", m.req_id), cbor::required("state", m.state),
                                  cbor::optional("detail", m.detail)});
      });
    case CAPTURE_RESULT: {
      auto r = wire::decode_cbor_body<CaptureResult>(frame.payload, [](cbor::Decoder& d, CaptureResult& m) {
        return cbor::read_map(d, {cbor::required("req_id", m.req_id), cbor::required("file_id", m.file_id),
                                  cbor::required("name", m.name), cbor::required("mime", m.mime),
                                  cbor::required("size", m.size), cbor::optional("pages", m.pages)});
      });
      if (!r) return malformed(std::move(r.error()));
      if (auto ok = check_capture_result(*r); !ok) return malformed(std::move(ok.error()));
      return CaptureMsg{std::move(*r)};
    }
    // Only CAPTURE_CANCEL can get here, since the mask admits four types and three have cases
    // above. Widening the mask would send new types into this branch.
    default:
      return capture_cbor_msg<CaptureCancel>(frame, [](cbor::Decoder& d, CaptureCancel& m) {
        return cbor::read_map(d, {cbor::required("req_id", m.req_id)});
      });
  }
}

Frame encode_capture_message(const CaptureMsg& msg) {
  // One overload per alternative: std::visit does not compile if a record added to CaptureMsg has
  // none here.
  struct {
    Frame operator()(const CaptureRequest& m) const {
      cbor::Encoder e;
      e.map(m.format ? 3 : 2).key("req_id").uint(m.req_id);
      e.key("kind").text(word_of(m.kind));
      if (m.format) e.key("format").text(word_of(*m.format));
      return family_frame(CAPTURE_REQUEST, e);
    }
    Frame operator()(const CaptureStatus& m) const {
      cbor::Encoder e;
      e.map(m.detail ? 3 : 2).key("req_id").uint(m.req_id);
      e.key("state").text(word_of(m.state));
      if (m.detail) e.key("detail").text(*m.detail);
      return family_frame(CAPTURE_STATUS, e);
    }
    Frame operator()(const CaptureResult& m) const {
      cbor::Encoder e;
      // The pair count goes out before the pairs, so its condition must match the one that guards
      // the optional key below. The same holds for the request and the status.
      e.map(m.pages ? 6 : 5).key("req_id").uint(m.req_id);
      e.key("file_id").bytes(m.file_id);
      e.key("name").text(m.name);
      e.key("mime").text(m.mime);
      e.key("size").uint(m.size);
      if (m.pages) e.key("pages").uint(*m.pages);
      return family_frame(CAPTURE_RESULT, e);
    }
    Frame operator()(const CaptureCancel& m) const {
      cbor::Encoder e;
      e.map(1).key("req_id").uint(m.req_id);
      return family_frame(CAPTURE_CANCEL, e);
    }
  } visitor;
  return std::visit(visitor, msg);
}

std::expected<void, ProtocolError> send_capture_message(std::uint32_t peer_caps, const CaptureMsg& msg,
                                                        const FrameWriter& write) {
  return send_if_peer_cap(peer_caps, CAP_CAPTURE, kNoCaptureFrames, encode_capture_message, msg, write);
}

}  // namespace velkrin::families
