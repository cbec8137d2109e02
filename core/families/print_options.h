#pragma once
// The options of a print job (printer, copies, pages, colour, duplex, paper,
// orientation), the rule for printer and paper names, the cut that keeps
// status texts short, and the page-range text ("1-3,5", "3-").
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cbor/cbor.h"
#include "core/families/family.h"

namespace velkrin::families {

inline constexpr std::size_t kPrintTextMax = 256;
inline constexpr std::size_t kPageRangeTextMax = 256;
inline constexpr std::uint32_t kLastPage = 0xFFFFFFFF;  // "to the end of the document"

// Words are text strings only, as in the rest of the print family. Every
// other word decodes as Unknown, written "unknown" (the print runner treats
// it as one-sided and auto).
enum class Duplex : std::uint8_t { OneSided, LongEdge, ShortEdge, Unknown };
inline constexpr std::array<std::string_view, 4> kDuplexWords = {"one_sided", "long_edge", "short_edge", "unknown"};
enum class Orientation : std::uint8_t { Auto, Portrait, Landscape, Unknown };
inline constexpr std::array<std::string_view, 4> kOrientationWords = {"auto", "portrait", "landscape", "unknown"};

struct PrintOptions {
  std::string printer;               // a print text
  std::uint16_t copies = 1;          // 1 to 99 once checked
  std::optional<std::string> pages;  // a page-range text; none prints every page
  bool color = false;
  Duplex duplex = Duplex::OneSided;
  std::optional<std::string> paper;  // a print text
  Orientation orientation = Orientation::Auto;
  bool operator==(const PrintOptions&) const = default;
};

// One inclusive range of 1-based pages; last kLastPage means to the end.
struct PageRange {
  std::uint32_t first = 1;
  std::uint32_t last = 1;
  bool operator==(const PageRange&) const = default;
};

// A printer or paper name: 1 to 256 bytes with no character below U+0020.
// Failure: 101 "print " + label ("printer", "printer name", "paper").
std::expected<void, ProtocolError> check_print_text(std::string_view text, std::string_view label);

// Cuts a text longer than 256 bytes at the last UTF-8 character boundary at or
// before byte 256; shorter texts are left alone.
void truncate_to_256(std::string& text);

// Parses a page-range text: comma-separated pieces "n", "a-" or "a-b", every
// whitespace character removed, sorted and merged (touching ranges join).
// Any fault, including a text above 256 bytes, is 101 "page range".
std::expected<std::vector<PageRange>, ProtocolError> parse_page_ranges(std::string_view text);
// One page number: ASCII digits only, 1 to 4,294,967,295, leading zeros allowed.
std::expected<std::uint32_t, ProtocolError> parse_page_number(std::string_view text);

// The "options" map: printer, copies (16 bits), pages?, color, duplex,
// paper?, orientation. Only the decoding; the checks are the print job's.
cbor::Status read_value(cbor::Decoder& d, PrintOptions& out);
// The map in that order, pages and paper only when present.
void encode_print_options(cbor::Encoder& e, const PrintOptions& o);

std::string_view word_of(Duplex v);
std::string_view word_of(Orientation v);
cbor::Status read_value(cbor::Decoder& d, Duplex& out);
cbor::Status read_value(cbor::Decoder& d, Orientation& out);

}  // namespace velkrin::families
