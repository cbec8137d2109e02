/*
 * Sorts frame type bytes into extension families and holds the checks, readers and writers that
 * family bodies are built from. A type byte goes through route_extension, and is_claimed then
 * narrows that family's range to the types that count as claimed. Failures come back as values:
 * protocol errors from the frame-level checks, CBOR errors from the readers. Nothing is remembered
 * between calls.
 */
#include "core/families/family.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace velkrin::families {

// The ranges do not overlap, so past the first test only the final fallback depends on order.
// Example: 0xB5 & 0xFC is 0xB4 and 0xB5 & 0xF8 is 0xB0, so it misses MediaStream and Remote and
// ends as Clip.
ExtensionFamily route_extension(std::uint8_t type) {
  if (type < wire::kExtensionFirst) return ExtensionFamily::NotExtension;
  if ((type & 0xFC) == 0xB0) return ExtensionFamily::MediaStream;
  if ((type & 0xF8) == 0xB8) return ExtensionFamily::Remote;
  // Seven types cannot be expressed as one mask; 0x97 must stay out and fall through to Clip.
  if (type >= 0x90 && type <= 0x96) return ExtensionFamily::Edit;
  if ((type & 0xF0) == 0xA0) return ExtensionFamily::Links;
  if ((type & 0xF8) == 0x98) return ExtensionFamily::Browse;
  if ((type & 0xFE) == 0xCC) return ExtensionFamily::Open;
  if ((type & 0xF8) == 0xD0) return ExtensionFamily::Update;
  if ((type & 0xFC) == 0xC4) return ExtensionFamily::Capture;
  if ((type & 0xFC) == 0xC8) return ExtensionFamily::Print;
  if ((type & 0xFC) == 0xC0) return ExtensionFamily::Backup;
  return ExtensionFamily::Clip;
}

std::string_view family_name(ExtensionFamily f) {
  switch (f) {
    case ExtensionFamily::NotExtension:
      return "core";
    case ExtensionFamily::MediaStream:
      return "media-stream control";
    case ExtensionFamily::Remote:
      return "remote control";
    case ExtensionFamily::Edit:
      return "edit sessions";
    case ExtensionFamily::Links:
      return "links and sync";
    case ExtensionFamily::Browse:
      return "PC browse";
    case ExtensionFamily::Open:
      return "open on PC";
    case ExtensionFamily::Update:
      return "PC-app update";
    case ExtensionFamily::Capture:
      return "capture";
    case ExtensionFamily::Print:
      return "print";
    case ExtensionFamily::Backup:
      return "photo backup";
    case ExtensionFamily::Clip:
      return "clipboard pull";
  }
  // Reached only by a value that is no enumerator, such as a cast integer.
  return "unknown";
}

bool is_claimed(std::uint8_t type) {
  switch (route_extension(type)) {
    case ExtensionFamily::NotExtension:
      return false;
    case ExtensionFamily::Remote:
      return type != 0xBF;
    case ExtensionFamily::Update:
      return type <= 0xD3;
    case ExtensionFamily::Clip:
      // One upper bound also rejects the gaps that fall back to Clip, such as 0x97 or 0xFF.
      return type <= 0x82;
    default:
      return true;
  }
}

ProtocolError family_error(std::string_view text) { return wire::error_new(wire::ErrorCode::MalformedFrame, text); }

std::expected<void, ProtocolError> check_mime_length(std::string_view mime) {
  if (mime.size() > kMimeMax) return std::unexpected(family_error("mime too long"));
  return {};
}

std::expected<void, ProtocolError> require_peer_cap(std::uint32_t peer_caps, std::uint32_t bit,
                                                    std::string_view refusal) {
  // If bit held several bits, any one of them in peer_caps would pass.
  if ((peer_caps & bit) == 0) return std::unexpected(wire::error_new(wire::ErrorCode::VersionUnsupported, refusal));
  return {};
}

cbor::Result<std::string_view> read_word(cbor::Decoder& d, WordForm form) {
  auto m = d.peek();
  if (!m) return std::unexpected(m.error());
  const bool bytes_taken = form == WordForm::TextOrBytes && *m == cbor::Major::Bytes;
  if (*m != cbor::Major::Text && !bytes_taken)
    return cbor::fail(fmt::format("invalid type: {}, expected a word", cbor::major_name(*m)));
  // read_key takes byte strings too, so the form has to be checked before this call.
  return d.read_key();
}

cbor::Error unknown_word(std::span<const std::string_view> words) {
  return cbor::Error{fmt::format("unknown variant, expected one of {}", fmt::join(words, ", "))};
}

cbor::Status read_text_list(cbor::Decoder& d, std::vector<std::string>& out) {
  return cbor::read_array(d, [&](cbor::Decoder& e) -> cbor::Status {
    auto t = e.read_text();
    if (!t) return std::unexpected(t.error());
    // Entries read before a failing one stay in out.
    out.push_back(std::move(*t));
    return {};
  });
}

void encode_text_list(cbor::Encoder& e, std::span<const std::string> texts) {
  e.array(texts.size());
  for (const auto& t : texts) e.text(t);
}

void put_be16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_be64(Bytes& out, std::uint64_t v) {
  // s must be signed: the loop ends when it drops from 0 to -8.
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// The caller guarantees two readable bytes at p.
std::uint16_t get_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

std::uint64_t get_be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // v is already 64 bits wide, so no byte is lost in the shift; p must have eight readable bytes.
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace velkrin::families
