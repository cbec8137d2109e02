/*
 * Appends JSON strings and floats to the caller's text; append_json_string replaces invalid UTF-8
 * before append_escaped quotes the text, and append_json_float chooses the notation by magnitude.
 */
#include "host/events/json_text.h"

#include <charconv>
#include <cmath>

#include "core/text/utf8.h"

namespace velkrin::host {

namespace {

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative, pass the test for control
    // characters and break UTF-8 sequences.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          // The high digit is 0 or 1 here: 0x1f gives "1" and then "f".
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0F]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  if (text::is_valid_utf8(text)) {
    append_escaped(out, text);
  } else {
    append_escaped(out, text::utf8_lossy(text));
  }
}

void append_json_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Plain decimals for the magnitudes rates and durations take; exponents
  // only far outside them, where plain digits would run long.
  char buf[400];
  const double magnitude = std::fabs(value);
  const bool plain = magnitude == 0 || (magnitude >= 1e-5 && magnitude < 1e16);
  // The shortest form alone would make 1e6 into 1e+06; fixed notation gives 1000000.
  const auto [end, ec] = plain ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed)
                               : std::to_chars(buf, buf + sizeof buf, value);
  const std::string_view text(buf, ec == std::errc{} ? static_cast<std::size_t>(end - buf) : 0);
  out += text;
  // 12 becomes 12.0, while 12.5 and 1e+21 stay as they are.
  if (text.find_first_of(".eE") == std::string_view::npos) out += ".0";
}

}  // namespace velkrin::host
