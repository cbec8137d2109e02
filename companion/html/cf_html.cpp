/*
 * Converts between an HTML fragment and the clipboard block that carries it, and turns clipboard
 * text into a payload for a phone. Building strips stray markers, wraps the fragment in a fixed
 * document and computes the offsets from the sizes. Reading goes the other way: it scans the
 * header, picks the fragment by the first source that works, then repairs, strips and trims it.
 * Offsets count bytes from the start of the block, in both directions.
 */
#include "companion/html/cf_html.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "companion/html/sanitize_html.h"
#include "companion/texts/windows_texts.h"
#include "core/text/ascii.h"
#include "core/text/utf8.h"

namespace velkrin::companion {

namespace {

constexpr std::string_view kDocumentStart = "<html>\r\n<body>\r\n";
constexpr std::string_view kDocumentEnd = "\r\n</body>\r\n</html>";
// 16 + 20 = 36 bytes come before the fragment, and 18 + 18 more after it make 72. build_cf_html
// uses both sums as plain numbers, so a change to these strings must be carried over there.
static_assert(kDocumentStart.size() + kStartFragmentMarker.size() == 36);
static_assert(kDocumentStart.size() + kStartFragmentMarker.size() + kEndFragmentMarker.size() +
                  kDocumentEnd.size() ==
              72);

// A header value: an optional "+" and one or more ASCII digits that fit in 64 bits.
std::optional<std::uint64_t> header_number(std::string_view raw) {
  if (!text::is_valid_utf8(raw)) return std::nullopt;
  std::string_view v = text::trim_white_space(raw);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  // Refuses "-1", a second sign and a lone "+", leaving from_chars only digits to read; a number
  // too large for 64 bits is caught by its error code below.
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t n = 0;
  const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

// An empty field means either that the line was absent or that its last value was not a number.
struct HeaderFields {
  std::optional<std::uint64_t> start_html, end_html, start_fragment, end_fragment;
};

HeaderFields scan_header(std::string_view data) {
  HeaderFields f;
  const std::string_view window = data.substr(0, std::min(data.size(), kCfHtmlHeaderWindow));
  std::size_t pos = 0;
  while (pos < window.size()) {
    // CR and LF each end a line, so CRLF yields an extra empty line, which is skipped.
    std::size_t eol = window.find_first_of("\r\n", pos);
    if (eol == std::string_view::npos) eol = window.size();
    const std::string_view line = window.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.empty()) continue;
    if (line.front() == '<') break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view raw_name = line.substr(0, colon);
    if (!text::is_valid_utf8(raw_name)) continue;
    const std::string name = text::ascii_lowercase(text::trim_white_space(raw_name));
    const auto value = header_number(line.substr(colon + 1));
    // Assigned even when value is empty: a later unreadable line cancels an earlier good one.
    if (name == "starthtml") f.start_html = value;
    if (name == "endhtml") f.end_html = value;
    if (name == "startfragment") f.start_fragment = value;
    if (name == "endfragment") f.end_fragment = value;
  }
  return f;
}

bool is_web_link(std::string_view t) {
  const bool https = text::starts_with_ascii_ci(t, "https://") && t.size() > 8;
  const bool http = text::starts_with_ascii_ci(t, "http://") && t.size() >= 9;
  if (!https && !http) return false;
  for (std::size_t i = 0; i < t.size();) {
    const auto st = text::utf8_next(t, i);
    // Goes by code point, not byte, so white space outside ASCII is found too. The caller has
    // trimmed the ends, so a hit here lies inside the text.
    if (text::is_white_space(st.code_point)) return false;
    i += st.length;
  }
  return true;
}

}  // namespace

std::string remove_fragment_markers(std::string_view html) {
  // Characters are moved one by one and a marker that forms at the end of the
  // output is dropped at once, so markers split by other markers go too.
  std::string out;
  out.reserve(html.size());
  for (char c : html) {
    out += c;
    // Both markers end in '>', so no other character can complete one.
    if (c != '>') continue;
    for (auto marker : {kStartFragmentMarker, kEndFragmentMarker}) {
      if (std::string_view(out).ends_with(marker)) {
        // One removal is enough: the shorter output was already checked when its own last
        // character arrived.
        out.resize(out.size() - marker.size());
        break;
      }
    }
  }
  return out;
}

std::string build_cf_html(std::string_view fragment) {
  const std::string frag = remove_fragment_markers(fragment);
  // Rendered with zeros just to learn its length, which relies on the numbers being padded to a
  // fixed width. For "<b>x</b>", h is 105 and f is 8, giving 105, 185, 141 and 149.
  const std::size_t h = cf_html_header(0, 0, 0, 0).size();
  const std::size_t f = frag.size();
  std::string out = cf_html_header(h, h + f + 72, h + 36, h + 36 + f);
  out.reserve(out.size() + f + 72);
  out += kDocumentStart;
  out += kStartFragmentMarker;
  out += frag;
  out += kEndFragmentMarker;
  out += kDocumentEnd;
  return out;
}

Bytes cf_html_clipboard_data(std::string_view fragment) {
  Bytes out = to_bytes(build_cf_html(fragment));
  out.push_back(0);
  return out;
}

std::optional<std::size_t> find_bytes(ByteView haystack, ByteView needle) {
  if (needle.size() > haystack.size()) return std::nullopt;
  const auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end());
  // An empty needle is found at 0 even in an empty haystack, where begin and end are equal.
  if (it == haystack.end() && !needle.empty()) return std::nullopt;
  return static_cast<std::size_t>(it - haystack.begin());
}

std::optional<std::string> parse_cf_html_block(ByteView block) {
  if (block.empty() || block.size() > kMaxCfHtmlBlock) return std::nullopt;
  std::string_view data = as_chars(block);
  // Cut before the offsets are checked, so they are held against the shortened data.
  if (const std::size_t nul = data.find('\0'); nul != std::string_view::npos) data = data.substr(0, nul);
  const ByteView bytes = as_bytes(data);

  const HeaderFields f = scan_header(data);
  std::optional<std::string_view> fragment;
  // These comparisons keep substr in range and the fragment non-empty; if one fails, the markers
  // are tried instead.
  if (f.start_fragment && f.end_fragment && *f.end_fragment <= data.size() && *f.start_fragment < *f.end_fragment) {
    fragment = data.substr(*f.start_fragment, *f.end_fragment - *f.start_fragment);
  } else if (const auto s = find_bytes(bytes, as_bytes(kStartFragmentMarker))) {
    const std::size_t from = *s + kStartFragmentMarker.size();
    if (const auto e = find_bytes(bytes.subspan(from), as_bytes(kEndFragmentMarker)))
      fragment = data.substr(from, *e);
  }
  // Also reached when a start marker has no end marker after it.
  if (!fragment && f.start_html) {
    const std::uint64_t end = f.end_html ? *f.end_html : data.size();
    if (*f.start_html < end && end <= data.size())
      fragment = data.substr(*f.start_html, end - *f.start_html);
    else
      return std::nullopt;
  }
  if (!fragment) return std::nullopt;
  // Repair comes first because offsets may split a character; trimming comes last because removed
  // markers can expose blanks.
  const std::string text = remove_fragment_markers(text::utf8_lossy(*fragment));
  const std::string_view trimmed = text::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> parse_cf_html(const HtmlBlockReader& read_block) {
  // Calling an empty std::function would throw.
  if (!read_block) return std::nullopt;
  const auto block = read_block(kMaxCfHtmlBlock);
  if (!block) return std::nullopt;
  return parse_cf_html_block(*block);
}

std::expected<ClipPayload, ClipPayloadError> clip_payload_from_text(std::string_view text,
                                                                     std::optional<std::string_view> html) {
  if (text.empty()) return std::unexpected(ClipPayloadError::Empty);
  ClipPayload p;
  // Trimming serves the link test and the link itself; plain text keeps its blanks, and text of
  // blanks alone is not refused as empty.
  const std::string_view t = text::trim_white_space(text);
  p.is_link = is_web_link(t);
  p.data = std::string(p.is_link ? t : text);
  p.mime = p.is_link ? "text/uri-list" : "text/plain;charset=utf-8";
  if (p.data.size() > kMaxClipPayload) return std::unexpected(ClipPayloadError::TooLarge);
  if (html) {
    auto clean = sanitize_html(*html);
    // The text has passed the limit by now, so only the HTML can be given up here.
    if (clean && p.data.size() + clean->size() <= kMaxClipPayload) p.html = std::move(clean);
  }
  return p;
}

}  // namespace velkrin::companion
