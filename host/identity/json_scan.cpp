/*
 * Reads JSON by moving one cursor forward over the caller's bytes. Each read skips white space,
 * checks the grammar and leaves the cursor behind what it consumed; a failure returns a message
 * with the cursor's offset, and the callers stop there. Strings share one decoder that either
 * appends to a buffer or, given a null pointer, only validates. Skipping a value recurses through
 * arrays and objects with that validating form, and is_json_document is such a skip followed by a
 * check that nothing is left.
 */
#include "host/identity/json_scan.h"

namespace velkrin::host {

namespace {

bool is_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(platform::SecretBytes* out, std::uint32_t cp) {
  // Null means that the caller only validates, so the code point is dropped.
  if (out == nullptr) return;
  if (cp < 0x80) {
    out->push_back(static_cast<std::uint8_t>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<std::uint8_t>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<std::uint8_t>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
  } else {
    // U+1F600 becomes F0 9F 98 80: three bits from the top, then three groups of six.
    out->push_back(static_cast<std::uint8_t>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence starting at s[0] (lead byte at
// least 0x80), or 0 when it is not one (overlong forms, surrogates and code
// points past U+10FFFF are not).
std::size_t utf8_sequence(ByteView s) {
  const std::uint8_t b0 = s[0];
  std::size_t len = 0;
  // Bounds for the second byte only; later bytes have the full range 80 to BF. E0 and F0 raise the
  // lower bound against overlong forms, ED lowers the upper one to keep out surrogates, and F4
  // lowers it to stop at U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only encode values below 0x80, which need one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Has to come before s[1] is read, as the text may end inside a sequence.
  if (s.size() < len) return 0;
  if (s[1] < lo || s[1] > hi) return 0;
  for (std::size_t i = 2; i < len; ++i)
    if (s[i] < 0x80 || s[i] > 0xBF) return 0;
  return len;
}

}  // namespace

std::optional<std::uint8_t> JsonScan::peek() const {
  // At the end the result is empty and equals no character, so callers can compare it without a
  // bounds check.
  if (pos_ >= text_.size()) return std::nullopt;
  return text_[pos_];
}

std::string JsonScan::error_here(std::string_view what) const {
  return std::string(what) + " at offset " + std::to_string(pos_);
}

void JsonScan::skip_space() {
  while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

bool JsonScan::take(char c) {
  // White space is consumed even when the character does not match, so an error raised next points
  // at the offending character.
  skip_space();
  if (peek() == static_cast<std::uint8_t>(c)) {
    ++pos_;
    return true;
  }
  return false;
}

bool JsonScan::at_end() {
  skip_space();
  return pos_ == text_.size();
}

std::expected<void, std::string> JsonScan::string_into(platform::SecretBytes* out) {
  skip_space();
  if (peek() != '"') return std::unexpected(error_here("expected a string"));
  ++pos_;
  while (true) {
    auto c = peek();
    if (!c) return std::unexpected(error_here("unfinished string"));
    if (*c == '"') {
      ++pos_;
      return {};
    }
    // Raw control characters are refused; a line feed inside a string has to be written as an
    // escape.
    if (*c < 0x20) return std::unexpected(error_here("control character in a string"));
    if (*c == '\\') {
      ++pos_;
      auto e = peek();
      if (!e) return std::unexpected(error_here("unfinished escape"));
      ++pos_;
      std::uint8_t plain = 0;
      switch (*e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        // Leaves plain unused; the four digits are read further down.
        case 'u': break;
        default: return std::unexpected(error_here("bad escape"));
      }
      if (*e != 'u') {
        if (out != nullptr) out->push_back(plain);
        continue;
      }
      // Reads four hexadecimal digits and moves the cursor only when all four are good, so a bad
      // escape is reported at its first digit.
      auto four = [&]() -> std::optional<std::uint32_t> {
        if (text_.size() - pos_ < 4) return std::nullopt;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
          const int h = hex_value(text_[pos_ + i]);
          if (h < 0) return std::nullopt;
          v = v * 16 + static_cast<std::uint32_t>(h);
        }
        pos_ += 4;
        return v;
      };
      auto unit = four();
      if (!unit) return std::unexpected(error_here("bad \\u escape"));
      std::uint32_t cp = *unit;
      // A low half may only follow a high half, and that case is consumed below, so one met here
      // stands alone.
      if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error_here("lone surrogate"));
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (text_.size() - pos_ < 2 || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
          return std::unexpected(error_here("lone surrogate"));
        pos_ += 2;
        auto low = four();
        if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::unexpected(error_here("lone surrogate"));
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
      }
      append_utf8(out, cp);
      continue;
    }
    if (*c < 0x80) {
      if (out != nullptr) out->push_back(*c);
      ++pos_;
      continue;
    }
    // Unescaped text beyond ASCII is checked one sequence at a time and copied as it stands.
    const std::size_t len = utf8_sequence(text_.subspan(pos_));
    if (len == 0) return std::unexpected(error_here("invalid UTF-8"));
    if (out != nullptr) out->insert(out->end(), text_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                    text_.begin() + static_cast<std::ptrdiff_t>(pos_ + len));
    pos_ += len;
  }
}

std::expected<void, std::string> JsonScan::string(platform::SecretBytes& out) { return string_into(&out); }

std::expected<std::string, std::string> JsonScan::key() {
  platform::SecretBytes raw;
  if (auto s = string_into(&raw); !s) return std::unexpected(s.error());
  return std::string(raw.begin(), raw.end());
}

std::expected<void, std::string> JsonScan::number() {
  skip_space();
  if (peek() == '-') ++pos_;
  auto c = peek();
  if (!c || !is_digit(*c)) return std::unexpected(error_here("expected a value"));
  // A leading zero ends the whole part. In "01" the 1 stays unread, and the caller refuses it as
  // something it did not expect.
  if (*c == '0') {
    ++pos_;
  } else {
    while (peek() && is_digit(*peek())) ++pos_;
  }
  if (peek() == '.') {
    ++pos_;
    // At least one digit must follow the point, and likewise the exponent mark, so "1." and "1e"
    // fail.
    if (!peek() || !is_digit(*peek())) return std::unexpected(error_here("bad number"));
    while (peek() && is_digit(*peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (!peek() || !is_digit(*peek())) return std::unexpected(error_here("bad number"));
    while (peek() && is_digit(*peek())) ++pos_;
  }
  return {};
}

std::expected<std::uint64_t, std::string> JsonScan::unsigned_number(std::uint64_t max) {
  skip_space();
  const std::size_t start = pos_;
  // Finds the end of the whole number first. Reading digits alone would take 2 from "2.0" and
  // leave ".0" for the caller.
  if (auto n = number(); !n) return std::unexpected(n.error());
  std::uint64_t value = 0;
  for (std::size_t i = start; i < pos_; ++i) {
    const std::uint8_t c = text_[i];
    // Tests before multiplying, so value cannot overflow. With max 255 and 25 read so far, a 5
    // passes since 25 is not above 250 / 10, but a 6 fails since 249 / 10 is 24. A sign, point or
    // exponent fails as a non-digit.
    if (!is_digit(c) || value > (max - (c - '0')) / 10) {
      // Back to the start, so the message gives the place of the number.
      pos_ = start;
      return std::unexpected(error_here("expected a whole number from 0 to " + std::to_string(max)));
    }
    value = value * 10 + (c - '0');
  }
  return value;
}

std::expected<void, std::string> JsonScan::skip_value(std::size_t depth) {
  skip_space();
  auto c = peek();
  if (!c) return std::unexpected(error_here("expected a value"));
  auto literal = [&](std::string_view word) -> std::expected<void, std::string> {
    // The length is compared first, because subspan must not reach past the text.
    if (text_.size() - pos_ < word.size() || as_chars(text_.subspan(pos_, word.size())) != word)
      return std::unexpected(error_here("expected a value"));
    pos_ += word.size();
    return {};
  };
  switch (*c) {
    case '"': return string_into(nullptr);
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    case '[':
    case '{': {
      // Bounds the recursion, so deeply nested input cannot exhaust the stack.
      if (depth >= kMaxDepth) return std::unexpected(error_here("nested too deeply"));
      const bool object = *c == '{';
      const char close = object ? '}' : ']';
      ++pos_;
      // Only here may the container close without a value. After a comma the loop demands another
      // one, so "[1,]" fails.
      if (take(close)) return {};
      while (true) {
        if (object) {
          if (auto k = string_into(nullptr); !k) return k;
          if (!take(':')) return std::unexpected(error_here("expected ':'"));
        }
        if (auto v = skip_value(depth + 1); !v) return v;
        if (take(',')) continue;
        if (take(close)) return {};
        return std::unexpected(error_here(object ? "expected ',' or '}'" : "expected ',' or ']'"));
      }
    }
    // Anything that cannot start a number is refused there with "expected a value".
    default: return number();
  }
}

bool is_json_document(ByteView bytes) {
  JsonScan scan(bytes);
  // The order matters: at_end looks at the place where the skip stopped. Text of white space alone
  // fails in the skip.
  return scan.skip_value().has_value() && scan.at_end();
}

}  // namespace velkrin::host
