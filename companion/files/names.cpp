/*
 * Holds the name rules as pure text functions that touch no disk. Letter case is folded for ASCII
 * only, so other bytes of a UTF-8 name are compared as they are. Junk and in-progress checks share
 * one list of patterns, which expects a name already in lower case.
 */
#include "companion/files/names.h"

#include <algorithm>

#include "core/text/ascii.h"
#include "core/text/utf8.h"

namespace velkrin::companion {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return text::ascii_lower(x) == text::ascii_lower(y);
         });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool is_reserved_device_name(std::string_view name) {
  // Without a dot, find gives npos and the whole name is taken; "con.tar.gz" is judged as "con".
  const std::string_view base = name.substr(0, name.find('.'));
  for (std::string_view r : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (iequals(base, r)) return true;
  }
  // Exactly one digit may follow, so COM1 is reserved and COM10 is not.
  if (base.size() == 4 && (iequals(base.substr(0, 3), "COM") || iequals(base.substr(0, 3), "LPT")) &&
      base[3] >= '0' && base[3] <= '9') {
    return true;
  }
  return false;
}

std::string windows_safe_name(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 1);
  for (char c : text) {
    // Where char is signed, bytes of multi-byte characters are negative and would pass as control
    // characters without this cast.
    const auto u = static_cast<unsigned char>(c);
    const bool bad = u < 32 || u == 127 || c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' ||
                     c == '|' || c == '?' || c == '*';
    out.push_back(bad ? '_' : c);
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  // Must follow the trimming: "CON " becomes a reserved name only once its blank is gone. It
  // precedes the cut so that the added '_' counts towards the limit.
  if (is_reserved_device_name(out)) out.insert(out.begin(), '_');
  if (out.size() > kMaxSafeNameBytes) out = text::cut_utf8(out, kMaxSafeNameBytes);
  // Reached for text made only of blanks and dots as well as for empty text.
  if (out.empty()) out = "iPhone";
  return out;
}

namespace {

bool in_progress_lower(std::string_view n) {
  if (n.starts_with("~$")) return true;
  if (n.starts_with(".~lock.") && n.ends_with('#')) return true;
  for (std::string_view ext : {".tmp", ".temp", ".part", ".partial", ".crdownload", ".download", ".opdownload",
                               ".!ut", ".swp"}) {
    if (n.ends_with(ext)) return true;
  }
  return false;
}

}  // namespace

bool is_junk_name(std::string_view name, bool hidden_or_system) {
  if (hidden_or_system) return true;
  const std::string lower = text::ascii_lowercase(name);
  const std::string_view n(lower);
  // This already covers dot-led lock files; the pattern for them in in_progress_lower matters to
  // is_in_progress_name.
  if (n.starts_with('.')) return true;
  if (n == "thumbs.db" || n == ".ds_store" || n == "desktop.ini") return true;
  return in_progress_lower(n);
}

bool is_in_progress_name(std::string_view name) { return in_progress_lower(text::ascii_lowercase(name)); }

// Both parts are views into name, so its text must outlive them. "a.tar.gz" splits into "a.tar"
// and ".gz".
NameParts split_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

std::optional<std::array<std::uint8_t, 16>> parse_hex_id(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> id{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    // hex_value gives -1 for a non-digit, so one bad character rejects the whole text.
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit of a pair is the high half: "1f" gives 1 * 16 + 15 = 31.
    id[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return id;
}

}  // namespace velkrin::companion
