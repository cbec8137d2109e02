/*
 * Turns raw request text into checked values through small functions that share no state and work
 * from their arguments alone. A refusal comes back as nullopt, false or a RangeError. Numbers go
 * through digits_value, which refuses anything past 64 bits; byte ranges wrap it in
 * saturating_digits, which clamps instead. The functions that return a string_view point into the
 * text or pair list they were given, so that storage has to outlive the result.
 */
#include "core/blob/http_fields.h"

#include <algorithm>
#include <limits>

#include "core/keystore/key_text.h"
#include "core/text/utf8.h"

namespace velkrin::blob {

namespace {

// Independent of the locale, and negative char values are simply not spaces here, whereas
// std::isspace is undefined for them.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Callers test for the negative result, since 0 is a valid digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True for empty text as well. parse_byte_range relies on this for open ends such as "5-", while
// digits_value has to test for emptiness itself.
bool all_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits (at least one) to a number; nullopt past 64 bits.
std::optional<std::uint64_t> digits_value(std::string_view text) {
  if (text.empty() || !all_digits(text)) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic would wrap silently. With v at
    // 1844674407370955161, a next digit of 5 just reaches the 64-bit maximum, while 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Digits too large for 64 bits count as the largest value (ranges only).
std::uint64_t saturating_digits(std::string_view text) {
  // Empty text would also come out as the largest value, so the callers make sure there is a digit
  // first.
  return digits_value(text).value_or(std::numeric_limits<std::uint64_t>::max());
}

}  // namespace

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string percent_decode_lossy(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie inside the text, so a cut-short "%4" at the end stays as it is. A "%"
    // before other characters is kept too, and the scan goes on with the character after it.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        // Together with the loop's own step this passes all three characters. "%2B" gives 2 * 16 +
        // 11 = 43, a '+' that stays a plus because the space rule below is not reached.
        i += 2;
        continue;
      }
    }
    bytes.push_back(c == '+' ? ' ' : c);
  }
  // Repaired only once all bytes are collected, since one character can span several escapes, as
  // in "%E2%82%AC".
  return text::utf8_lossy(bytes);
}

// Splitting comes before decoding, so an encoded "%26" or "%3D" becomes part of a name or value
// instead of acting as a separator.
QueryPairs parse_query(std::string_view query) {
  QueryPairs pairs;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        pairs.push_back({percent_decode_lossy(piece), std::string()});
      } else {
        pairs.push_back({percent_decode_lossy(piece.substr(0, eq)), percent_decode_lossy(piece.substr(eq + 1))});
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

std::optional<std::string_view> find_query(const QueryPairs& pairs, std::string_view name) {
  for (const auto& p : pairs) {
    if (p.name == name) return std::string_view(p.value);
  }
  return std::nullopt;
}

bool is_passable_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 32 && c <= 126);
  });
}

std::optional<std::string_view> find_header(const HeaderPairs& pairs, std::string_view name) {
  for (const auto& p : pairs) {
    if (equals_ignoring_case(p.name, name)) return std::string_view(p.value);
  }
  return std::nullopt;
}

std::optional<std::string_view> blob_id_from_path(std::string_view path) {
  // The <= also refuses the bare prefix, so an id has at least one character. The path is not
  // percent-decoded, so "a%20b" fails on its '%'.
  if (path.size() <= kBlobPathPrefix.size() || !path.starts_with(kBlobPathPrefix)) return std::nullopt;
  const std::string_view id = path.substr(kBlobPathPrefix.size());
  if (id.size() > 128) return std::nullopt;
  const bool ok = std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  if (!ok) return std::nullopt;
  return id;
}

bool is_hex_id32(std::string_view text) {
  std::size_t digits = 0;
  for (char c : text) {
    if (c == '-') continue;
    if (hex_value(c) < 0) return false;
    ++digits;
  }
  return digits == 32;
}

std::expected<ByteRange, RangeError> parse_byte_range(std::string_view value, std::uint64_t length) {
  value = trim_ascii(value);
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return std::unexpected(RangeError::bad);
  value.remove_prefix(kUnit.size());
  const auto dash = value.find('-');
  if (dash == std::string_view::npos) return std::unexpected(RangeError::bad);
  const std::string_view first_text = value.substr(0, dash);
  const std::string_view last_text = value.substr(dash + 1);
  // Signs, inner spaces and lists of ranges end here: "0-5,7-8" splits at its first '-' into "0"
  // and "5,7-8", and the comma is no digit.
  if (!all_digits(first_text) || !all_digits(last_text)) return std::unexpected(RangeError::bad);
  if (first_text.empty() && last_text.empty()) return std::unexpected(RangeError::bad);

  // An empty blob has no last byte. Using 0 avoids wrapping below zero, and the final check then
  // refuses the range because r.first >= 0 holds for whatever was asked.
  const std::uint64_t end = length == 0 ? 0 : length - 1;
  ByteRange r{0, end};
  if (!first_text.empty()) {
    r.first = saturating_digits(first_text);
    if (!last_text.empty()) r.last = std::min(saturating_digits(last_text), end);
  } else {
    const std::uint64_t n = saturating_digits(last_text);
    // For a length of 10, "-3" starts at 7 and "-20" is cut to the whole blob. "-0" starts at 10,
    // which the check below reports as unsatisfiable.
    r.first = n > length ? 0 : length - n;
  }
  if (r.first >= length || r.last < r.first) return std::unexpected(RangeError::unsatisfiable);
  return r;
}

std::optional<std::uint64_t> parse_upload_offset(std::optional<std::string_view> value) {
  if (!value) return 0;
  std::string_view text = *value;
  // Takes off one sign only: "++5" leaves "+5" and a lone "+" leaves nothing, and digits_value
  // refuses both.
  if (text.starts_with('+')) text.remove_prefix(1);
  return digits_value(text);
}

std::optional<std::uint64_t> parse_declared_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  return digits_value(value);
}

bool expects_continue(std::string_view value) { return equals_ignoring_case(trim_ascii(value), "100-continue"); }

std::optional<crypto::Secret<32>> product_token(std::string_view header_value) {
  const std::string_view value = trim_ascii(header_value);
  const auto space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  if (!equals_ignoring_case(value.substr(0, space), "Velkrin")) return std::nullopt;
  // Trimming again allows more than one space after the scheme.
  auto token = keystore::parse_http_token(trim_ascii(value.substr(space + 1)));
  if (!token) return std::nullopt;
  return std::move(*token);
}

bool bearer_matches(std::string_view header_value, std::string_view dev_token) {
  const std::string_view value = trim_ascii(header_value);
  // Unlike in product_token, letter case counts, and exactly one space belongs to the scheme. A
  // second space becomes part of the presented token and makes its length differ.
  constexpr std::string_view kBearer = "Bearer ";
  if (value.size() < kBearer.size() || !value.starts_with(kBearer)) return false;
  const std::string_view presented = value.substr(kBearer.size());
  if (dev_token.empty() || presented.size() != dev_token.size()) return false;
  return crypto::ct_equal(as_bytes(presented), as_bytes(dev_token));
}

}  // namespace velkrin::blob
