/*
 * Decides from the text alone whether a relative path may be used as an inbox name, and makes
 * numbered alternatives of a file name. The check walks the components from left to right and
 * returns at the first rule broken, so the order of the tests decides which message a caller sees.
 * Numbering is separate and does not run the check on its result.
 */
#include "core/wire/inbox_name.h"

namespace velkrin::wire {

namespace {

std::unexpected<ProtocolError> refuse(std::string_view msg) {
  return std::unexpected(error_new(ErrorCode::MalformedFrame, msg));
}

// Changes ASCII letters only and ignores the locale; the bytes of other characters pass through,
// so fullwidth letters do not match a device name.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Only stem is folded, so word must be given in upper case.
bool equals_upper(std::string_view stem, std::string_view word) {
  if (stem.size() != word.size()) return false;
  for (std::size_t i = 0; i < stem.size(); ++i)
    if (upper(stem[i]) != word[i]) return false;
  return true;
}

bool com_or_lpt(std::string_view stem) { return equals_upper(stem.substr(0, 3), "COM") || equals_upper(stem.substr(0, 3), "LPT"); }

// Windows resolves these names (with any extension) to devices, not files.
bool reserved_device(std::string_view component) {
  // Cuts at the first dot, unlike numbered_name: "con.tar.gz" gives "con". Blanks before the dot
  // go too, so "CON .txt" also counts as CON, while ".con" leaves an empty stem and is accepted.
  std::string_view stem = component.substr(0, component.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  // Choosing by length first keeps stem[3] and stem[4] within the stem.
  switch (stem.size()) {
    case 3:
      return equals_upper(stem, "CON") || equals_upper(stem, "PRN") || equals_upper(stem, "AUX") ||
             equals_upper(stem, "NUL");
    case 4:
      return com_or_lpt(stem) && stem[3] >= '0' && stem[3] <= '9';
    case 5:
      // COM and LPT followed by a superscript one, two or three (U+00B9, U+00B2, U+00B3).
      return com_or_lpt(stem) && stem[3] == '\xC2' && (stem[4] == '\xB9' || stem[4] == '\xB2' || stem[4] == '\xB3');
    case 6:
      return equals_upper(stem, "CONIN$");
    case 7:
      return equals_upper(stem, "CONOUT$");
    default:
      return false;
  }
}

}  // namespace

std::expected<void, ProtocolError> check_inbox_name(std::string_view name) {
  if (name.empty() || name.size() > kInboxNameMax) return refuse("bad file name length");
  if (name.front() == '/') return refuse("absolute path");
  std::size_t accepted = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    // After a trailing slash start equals name.size(), which substr allows: "a/" gives "a" and
    // then an empty component, which the length rule refuses.
    const std::string_view c = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Stands before the other component rules, so a 33rd component is refused as too deep whatever
    // it contains.
    if (accepted == kInboxDepthMax) return refuse("path too deep");
    if (c.empty() || c.size() > kInboxComponentMax) return refuse("bad path component length");
    if (c == "." || c == "..") return refuse("dot path component");
    // Every byte of a multi-byte UTF-8 character is 0x80 or above, so checking
    // bytes finds exactly the characters below U+0020, ':', '\\' and U+007F.
    for (const char ch : c) {
      // Where char is signed, bytes from 0x80 up would be negative and fall below 0x20, and every
      // non-ASCII name would be refused.
      const auto b = static_cast<unsigned char>(ch);
      if (b < 0x20 || b == ':' || b == '\\' || b == 0x7F) return refuse("bad character in file name");
    }
    // The length rule has already refused an empty component, which back() could not take.
    if (c.back() == '.' || c.back() == ' ') return refuse("file name ends with a dot or space");
    if (reserved_device(c)) return refuse("reserved device name");
    ++accepted;
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

std::string numbered_name(std::string_view file_name, int n) {
  if (n == 0) return std::string(file_name);
  std::string_view stem = file_name;
  std::string_view ext;
  // A dot in first place does not start an extension, so ".profile" with n = 1 becomes ".profile
  // (1)".
  if (const auto dot = file_name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem = file_name.substr(0, dot);
    ext = file_name.substr(dot);
  }
  std::string out(stem);
  out += " (" + std::to_string(n) + ")";
  out += ext;
  return out;
}

}  // namespace velkrin::wire
