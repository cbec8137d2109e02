/*
 * Converts open requests and results between frames and typed messages, and judges whether the
 * text of a link may be opened. Incoming frames pass through decode_open_message, which
 * decode_open_msg wraps to reach a live handler; outgoing ones pass through send_open_message,
 * which checks the capability for a request before encoding. The link check is separate from both
 * paths, so a decoded request may still hold a link that check_open_url refuses.
 */
#include "core/families/open.h"

#include <algorithm>

namespace velkrin::families {

// Other is the ninth code and the table has eight words, which is why a fallback word is passed.
std::string_view word_of(OpenResultCode v) { return enum_word(v, kOpenResultWords, "failed"); }
cbor::Status read_value(cbor::Decoder& d, OpenResultCode& out) {
  return read_enum(d, out, kOpenResultWords, std::optional(OpenResultCode::Other));
}

FamilyDecode<OpenMsg> decode_open_message(const Frame& frame) {
  if (frame.type == OPEN_REQUEST) {
    auto r = decode_family_body<OpenRequest>(frame, [](cbor::Decoder& d, OpenRequest& m) {
      return cbor::read_map(d, {cbor::required("req_id", m.req_id), cbor::optional("url", m.url),
                                cbor::optional("file_id", m.file_id), cbor::optional("name", m.name)});
    });
    if (!r) return malformed(std::move(r.error()));
    return OpenMsg{std::move(*r)};
  }
  if (frame.type == OPEN_RESULT) {
    auto r = decode_family_body<OpenResult>(frame, [](cbor::Decoder& d, OpenResult& m) {
      return cbor::read_map(d, {cbor::required("req_id", m.req_id), cbor::required("code", m.code)});
    });
    if (!r) return malformed(std::move(r.error()));
    return OpenMsg{*r};
  }
  return NotMine{};
}

// An expired registration and a live one holding an empty std::function are tested separately,
// since calling an empty function would throw.
void decode_open_msg(const std::weak_ptr<const OpenHandler>& handler, const Frame& frame) {
  auto r = decode_open_message(frame);
  if (!r.is_message()) return;
  // Held for the call, so a session torn down meanwhile cannot free it under us.
  if (auto h = handler.lock(); h && *h) (*h)(std::move(r).message());
}

namespace {

// Plain ranges do not depend on the locale, and unlike the <cctype> functions they accept a
// negative char.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_allowed_url_byte(char ch) {
  // Bytes of UTF-8 sequences become 0x80 to 0xFF, above the 0x7E limit, whether or not char is
  // signed.
  const auto c = static_cast<unsigned char>(ch);
  if (c < 0x21 || c > 0x7E) return false;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return false;
    default:
      return true;
  }
}

// Only text is folded, so lower must already be in lower case.
bool equals_lower(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<OpenResultCode> check_open_url(std::string_view url) {
  if (url.empty() || url.size() > kOpenUrlMax) return OpenResultCode::Invalid;
  for (char c : url)
    if (!is_allowed_url_byte(c)) return OpenResultCode::Invalid;
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return OpenResultCode::Invalid;
  const std::string_view scheme = url.substr(0, colon);
  // An empty scheme was refused above, so scheme[0] exists.
  if (!is_ascii_letter(scheme[0])) return OpenResultCode::Invalid;
  for (char c : scheme)
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return OpenResultCode::Invalid;
  // This comes before the "//" test, so "mailto:x" gives Scheme while "https:x" gives Invalid.
  if (!equals_lower(scheme, "http") && !equals_lower(scheme, "https")) return OpenResultCode::Scheme;
  const std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return OpenResultCode::Invalid;
  const std::string_view after = rest.substr(2);
  // "u:p@host:80/x" gives "u:p@host:80"; without a delimiter, npos makes substr take everything.
  const std::string_view authority = after.substr(0, after.find_first_of("/?#"));
  // The last '@' ends the user part, so "a@b@host" has the host "host".
  const std::size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view name;
  if (host.starts_with('[')) {
    name = host.substr(0, host.find(']'));
    // "[::1]:80" has become "[::1" and loses its bracket here. For "[]" only "[" is left, the
    // search gives npos, and min limits the removal to the whole name, because remove_prefix past
    // the end is undefined.
    name.remove_prefix(std::min(name.find_first_not_of('['), name.size()));
  } else {
    name = host.substr(0, host.find(':'));
  }
  if (name.empty()) return OpenResultCode::Invalid;
  return std::nullopt;
}

Frame encode_open_message(const OpenMsg& msg) {
  if (const auto* r = std::get_if<OpenRequest>(&msg)) {
    cbor::Encoder e;
    // The entry count goes out before the entries, so it must match the optional keys written
    // below.
    e.map(1 + (r->url ? 1 : 0) + (r->file_id ? 1 : 0) + (r->name ? 1 : 0)).key("req_id").uint(r->req_id);
    if (r->url) e.key("url").text(*r->url);
    if (r->file_id) e.key("file_id").bytes(*r->file_id);
    if (r->name) e.key("name").text(*r->name);
    return family_frame(OPEN_REQUEST, e);
  }
  const auto& res = std::get<OpenResult>(msg);
  cbor::Encoder e;
  e.map(2).key("req_id").uint(res.req_id);
  e.key("code").text(word_of(res.code));
  return family_frame(OPEN_RESULT, e);
}

std::expected<void, ProtocolError> send_open_message(std::uint32_t peer_caps, const OpenMsg& msg,
                                                     const FrameWriter& write) {
  if (std::holds_alternative<OpenRequest>(msg))
    if (auto ok = require_peer_cap(peer_caps, CAP_OPEN, kNoOpenFrames); !ok) return ok;
  return write(encode_open_message(msg));
}

}  // namespace velkrin::families
