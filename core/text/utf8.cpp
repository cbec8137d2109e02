/*
 * Decodes, repairs, measures, cuts and encodes UTF-8. decode_utf8_at is the one strict decoder;
 * utf8_next wraps it so that a fault becomes U+FFFD plus a number of bytes to skip, and the
 * scanning functions step through text with one or the other. Both report a length of at least 1,
 * even on a fault, which is what guarantees that those loops end.
 */
#include "core/text/utf8.h"

#include <cstdint>

namespace velkrin::text {

// Requires pos < text.size(), since the first byte is read unchecked. On failure the fault's
// length is the number of bytes before the one that broke the sequence.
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
    // Bytes 80 to C1 and F5 to FF cannot start a sequence.
    return std::unexpected(Utf8Fault{1});
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Text that ends early is a fault covering what was there: a final E2 82 gives length 2.
    if (k >= avail) return std::unexpected(Utf8Fault{k});
    const std::uint8_t c = byte(k);
    if (c < lo || c > hi) return std::unexpected(Utf8Fault{k});
    // Only the first continuation byte has a narrowed range; later ones may be anything from 80 to
    // BF.
    lo = 0x80;
    hi = 0xBF;
    // Each step adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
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

namespace {

// The bytes one U+FFFD stands for at an ill-formed start.
std::size_t replaced_length(Utf8Fault fault, Utf8Replacement rule) {
  // For a truncated E2 82, per_byte gives two replacements, because the stray 82 then faults by
  // itself; the other rule gives one.
  return rule == Utf8Replacement::per_byte ? 1 : fault.length;
}

}  // namespace

Utf8Step utf8_next(std::string_view text, std::size_t pos, Utf8Replacement rule) {
  const auto ch = decode_utf8_at(text, pos);
  if (ch) return {ch->code_point, ch->length};
  return {kReplacementCharacter, replaced_length(ch.error(), rule)};
}

std::string utf8_lossy(std::string_view text, Utf8Replacement rule) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  // The extra eighth leaves some room for growth, as a three-byte replacement can stand for a
  // single bad byte.
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = decode_utf8_at(text, i);
    if (ch) {
      out.append(text.substr(i, ch->length));
      i += ch->length;
    } else {
      out += "\xEF\xBF\xBD";
      i += replaced_length(ch.error(), rule);
    }
  }
  return out;
}

std::u32string utf8_to_u32(std::string_view text, Utf8Replacement rule) {
  std::u32string out;
  // Every code point consumes at least one byte, so this is an upper bound.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Step st = utf8_next(text, i, rule);
    out.push_back(st.code_point);
    i += st.length;
  }
  return out;
}

// Counts code points, with each replaced fault counting as one.
std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += utf8_next(text, i).length;
  return n;
}

// Ill-formed bytes are counted as characters but copied unchanged. A count past the end returns
// the whole text.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) pos += utf8_next(text, pos).length;
  return std::string(text.substr(0, pos));
}

std::string cut_utf8(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // text[end] is readable because the text is longer than max. For 61 C3 A9 with max 2, end steps
  // back from A9 to C3 and leaves "a".
  std::size_t end = max;
  // Step back over continuation bytes so that no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF have no UTF-8 form, so the output stays well-formed.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementCharacter;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void append_utf8(std::string& out, std::u32string_view chars) {
  for (const char32_t c : chars) append_utf8(out, c);
}

std::string encode_utf8(std::u32string_view chars) {
  std::string out;
  out.reserve(chars.size());
  append_utf8(out, chars);
  return out;
}

std::u32string_view trim_white_space(std::u32string_view s) {
  while (!s.empty() && is_white_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_white_space(s.back())) s.remove_suffix(1);
  return s;
}

// Returns a view into s, so the caller's text must outlive it.
std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Utf8Step st = utf8_next(s, begin);
    if (!is_white_space(st.code_point)) break;
    begin += st.length;
  }
  // Scan forward once more, remembering where the last non-space ends.
  std::size_t end = begin;
  // For " a b ", begin is 1 and end moves to 2 after the a, then to 4 after the b, giving "a b".
  // If all is white space, end stays at begin and the result is empty.
  for (std::size_t i = begin; i < s.size();) {
    const Utf8Step st = utf8_next(s, i);
    i += st.length;
    if (!is_white_space(st.code_point)) end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace velkrin::text
