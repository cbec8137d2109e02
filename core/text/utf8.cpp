#include "core/text/utf8.h"

#include <cstdint>

namespace velkrin::text {

std::expected<Utf8Decoded, Utf8Fault> decode_utf8_at(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[pos + k]); };
  const std::size_t avail = text.size() - pos;
  const std::uint8_t b0 = byte(0);
  if (b0 < 0x80) return Utf8Decoded{b0, 1};
  std::size_t need;
  // The first continuation byte's range excludes overlongs, surrogates and
  // values beyond U+10FFFF, so a fault is found at the first byte that cannot
  // continue a well-formed sequence.
  std::uint8_t lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return std::unexpected(Utf8Fault{1});
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (k >= avail) return std::unexpected(Utf8Fault{k});
    const std::uint8_t c = byte(k);
    if (c < lo || c > hi) return std::unexpected(Utf8Fault{k});
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (c & 0x3F);
  }
  return Utf8Decoded{cp, need + 1};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto ch = decode_utf8_at(text, i);
    if (!ch) return false;
    i += ch->length;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = decode_utf8_at(text, i);
    if (ch) {
      out.append(text.substr(i, ch->length));
      i += ch->length;
    } else {
      out += "\xEF\xBF\xBD";
      i += ch.error().length;
    }
  }
  return out;
}

std::string cut_utf8(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t end = max;
  // Step back over continuation bytes so that no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

}  // namespace velkrin::text
