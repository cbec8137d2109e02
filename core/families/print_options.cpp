/*
 * Converts print options between their CBOR map and PrintOptions, and checks the texts inside
 * them. Decoding fills the struct without judging its values; check_print_text and
 * parse_page_ranges are separate steps to run on the decoded texts. Page ranges go through
 * white-space removal, number parsing, sorting and merging, in that order, and every fault on the
 * way gives the same error.
 */
#include "core/families/print_options.h"

#include <algorithm>

#include "core/text/utf8.h"

namespace velkrin::families {

std::string_view word_of(Duplex v) { return enum_word(v, kDuplexWords, "unknown"); }
std::string_view word_of(Orientation v) { return enum_word(v, kOrientationWords, "unknown"); }
cbor::Status read_value(cbor::Decoder& d, Duplex& out) {
  return read_enum(d, out, kDuplexWords, std::optional(Duplex::Unknown), WordForm::Text);
}
cbor::Status read_value(cbor::Decoder& d, Orientation& out) {
  return read_enum(d, out, kOrientationWords, std::optional(Orientation::Unknown), WordForm::Text);
}

std::expected<void, ProtocolError> check_print_text(std::string_view text, std::string_view label) {
  // The cast matters where char is signed: 0xC3, the first byte of "é", would be negative there
  // and count as below 0x20.
  const bool bad = text.empty() || text.size() > kPrintTextMax ||
                   std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
  if (bad) return std::unexpected(family_error(std::string("print ").append(label)));
  return {};
}

void truncate_to_256(std::string& text) {
  // The character holding byte 256 goes whole.
  if (text.size() > kPrintTextMax) text = text::cut_utf8(text, kPrintTextMax);
}

namespace {

ProtocolError page_range_error() { return family_error("page range"); }

// The piece without its white space. Bytes that do not form a character are
// kept as they are; they fail the digit test later.
std::string strip_white_space(std::string_view piece) {
  std::string out;
  std::size_t i = 0;
  while (i < piece.size()) {
    const auto b0 = static_cast<unsigned char>(piece[i]);
    std::size_t len = 1;
    char32_t c = b0 < 0x80 ? b0 : 0xFFFD;
    if (b0 >= 0xC0) {
      len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
      // A sequence cut off by the end of the piece is taken one byte at a time, which keeps the
      // loop below inside the text.
      if (i + len > piece.size()) {
        len = 1;
      } else {
        // The mask drops the length bits: for three bytes 0x3F >> 2 is 0x0F, so E3 80 80 gives 3,
        // then 0xC0, then 0x3000, the ideographic space.
        c = b0 & (0x3F >> (len - 1));
        for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(piece[i + k]) & 0x3F);
      }
    }
    if (!text::is_white_space(c)) out.append(piece.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

std::expected<std::uint32_t, ProtocolError> parse_page_number(std::string_view text) {
  if (text.empty()) return std::unexpected(page_range_error());
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(page_range_error());
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps v from overflowing: it is at most 4,294,967,295 before a
    // step, so times ten plus nine still fits 64 bits.
    if (v > kLastPage) return std::unexpected(page_range_error());
  }
  if (v == 0) return std::unexpected(page_range_error());
  return static_cast<std::uint32_t>(v);
}

std::expected<std::vector<PageRange>, ProtocolError> parse_page_ranges(std::string_view text) {
  if (text.size() > kPageRangeTextMax) return std::unexpected(page_range_error());
  std::vector<PageRange> ranges;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view raw =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Catches the empty text as well as "1,": after a trailing comma the loop runs once more, with
    // start at the end of the text.
    if (raw.empty()) return std::unexpected(page_range_error());
    const std::string piece = strip_white_space(raw);
    if (piece.empty()) return std::unexpected(page_range_error());
    const std::size_t hyphen = piece.find('-');
    PageRange r;
    if (hyphen == std::string::npos) {
      auto n = parse_page_number(piece);
      if (!n) return std::unexpected(n.error());
      r = {*n, *n};
    } else {
      // With "-3" the part before the hyphen is empty, and with "1-2-3" the part after it is
      // "2-3"; parse_page_number refuses both.
      auto a = parse_page_number(std::string_view(piece).substr(0, hyphen));
      if (!a) return std::unexpected(a.error());
      const std::string_view rest = std::string_view(piece).substr(hyphen + 1);
      if (rest.empty()) {
        r = {*a, kLastPage};
      } else {
        auto b = parse_page_number(rest);
        if (!b) return std::unexpected(b.error());
        if (*b < *a) return std::unexpected(page_range_error());
        r = {*a, *b};
      }
    }
    ranges.push_back(r);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // The merge compares a range with the last merged one alone, so ranges must come in order of
  // first page.
  std::sort(ranges.begin(), ranges.end(), [](const PageRange& x, const PageRange& y) {
    return x.first != y.first ? x.first < y.first : x.last < y.last;
  });
  std::vector<PageRange> merged;
  for (const PageRange& r : ranges) {
    if (!merged.empty()) {
      PageRange& prev = merged.back();
      // Adding 1 lets touching ranges join: 1-3 reaches 4 and takes in 4-6. After an open end the
      // sum would wrap to 0, and the 7 in "3-,7" would stay separate.
      const std::uint32_t reach = prev.last == kLastPage ? kLastPage : prev.last + 1;
      if (r.first <= reach) {
        prev.last = std::max(prev.last, r.last);
        continue;
      }
    }
    merged.push_back(r);
  }
  return merged;
}

cbor::Status read_value(cbor::Decoder& d, PrintOptions& o) {
  return cbor::read_map(
      d, {cbor::required("printer", o.printer), cbor::required("copies", o.copies), cbor::optional("pages", o.pages),
          cbor::required("color", o.color), cbor::required("duplex", o.duplex), cbor::optional("paper", o.paper),
          cbor::required("orientation", o.orientation)});
}

void encode_print_options(cbor::Encoder& e, const PrintOptions& o) {
  // The count goes out before the entries, so it must match the keys written below: 5 to 7.
  e.map(5 + (o.pages ? 1 : 0) + (o.paper ? 1 : 0));
  e.key("printer").text(o.printer);
  e.key("copies").uint(o.copies);
  if (o.pages) e.key("pages").text(*o.pages);
  e.key("color").boolean(o.color);
  e.key("duplex").text(word_of(o.duplex));
  if (o.paper) e.key("paper").text(*o.paper);
  e.key("orientation").text(word_of(o.orientation));
}

}  // namespace velkrin::families
