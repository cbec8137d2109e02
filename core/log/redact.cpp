/*
 * Rewrites a log line so that personal and secret values become placeholders, in two passes.
 * redact_log_line first runs redact_key once for each listed key, each run reading the previous
 * run's output, and this pass judges a value by the name before it. The result is then cut at
 * separators, and scrub_text judges each token by its shape through placeholder_for. The keyed
 * pass has to come first: a quoted value with spaces must be seen whole, before the separators
 * split it. Separators are copied through unchanged, and no state is kept between lines.
 */
#include "core/log/redact.h"

#include <algorithm>
#include <cstddef>

#include "core/text/utf8.h"

namespace velkrin::log {

namespace {

// The angle brackets are separators in the token pass, which sees just the bare word between them
// and leaves it as it is.
constexpr std::string_view kRedacted = "<redacted>";

// Matched at the start of a token, with case; the closing slash keeps "/variable" from counting as
// "/var/".
constexpr std::array<std::string_view, 9> kPersonalPathPrefixes = {
    "/Users/", "/home/", "/var/", "/private/", "/tmp/", "/Volumes/", "/mnt/", "/storage/", "/data/"};

// Compared whole and with case, and only for unquoted values: "none" stays, "NONE" is redacted.
constexpr std::array<std::string_view, 6> kKeptValues = {"-", "false", "true", "none", "None", "null"};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_of(std::string_view s, bool (*pred)(char)) { return std::all_of(s.begin(), s.end(), pred); }

// ---- Phase 1: values of keys ----------------------------------------------

// A character that makes the key part of a longer word when it stands
// before it. Secret keys may also close a compound name ("dev_token").
bool joins_word(char c, bool secret) {
  // With the key "token", "dev_token=" matches only when secret is true, while "mytoken=" matches
  // in neither case. A hyphen does not join, so "my-token=" matches in both.
  return is_ascii_letter(c) || is_digit(c) || c == '.' || (c == '_' && !secret);
}

bool ends_value(char c) { return c == ' ' || c == ',' || c == '}' || c == ']' || c == ';'; }

// The end (one past) of a quoted value that starts at open (a '"'): the
// next unescaped quote included, else the end of the line.
std::size_t quoted_value_end(std::string_view line, std::size_t open) {
  std::size_t i = open + 1;
  while (i < line.size()) {
    if (line[i] == '\\') {
      // Steps over the escaped character too, so \" does not close the value. A backslash that
      // ends the line moves i past the size, which is why the fallback returns line.size() and not
      // i.
      i += 2;
      continue;
    }
    if (line[i] == '"') return i + 1;
    ++i;
  }
  return line.size();
}

// Copies the line piecewise: text up to a value, the replacement, then on from the value's end.
// For the key "token", "token=abc, ok" becomes "token=<redacted>, ok". An occurrence that is
// passed over moves only from, so its text goes out with the next append.
std::string redact_key(std::string_view line, std::string_view key, bool secret) {
  std::string out;
  out.reserve(line.size());
  std::size_t copied = 0;  // line[0, copied) is in out
  std::size_t from = 0;
  while (from < line.size()) {
    const std::size_t at = line.find(key, from);
    if (at == std::string_view::npos) break;
    std::size_t key_end = at + key.size();
    const bool quoted = at > 0 && line[at - 1] == '"' && key_end < line.size() && line[key_end] == '"';
    const std::size_t word_start = quoted ? at - 1 : at;
    if (quoted) ++key_end;
    const bool free_before = word_start == 0 || !joins_word(line[word_start - 1], secret);
    const bool free_after =
        key_end < line.size() && (line[key_end] == ' ' || line[key_end] == ':' || line[key_end] == '=');
    if (!free_before || !free_after) {
      from = at + 1;
      continue;
    }
    std::size_t i = key_end;
    while (i < line.size() && line[i] == ' ') ++i;
    // A colon counts only after a quoted key, as in JSON; the prose "token: expired" stays
    // readable.
    if (i >= line.size() || !(line[i] == '=' || (quoted && line[i] == ':'))) {
      from = key_end;
      continue;
    }
    ++i;
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t value_start = i;
    std::size_t value_end = value_start;
    std::string replacement;
    if (value_start < line.size() && line[value_start] == '"') {
      value_end = quoted_value_end(line, value_start);
      replacement = "\"" + std::string(kRedacted) + "\"";
    } else {
      while (value_end < line.size() && !ends_value(line[value_end])) ++value_end;
      const std::string_view value = line.substr(value_start, value_end - value_start);
      // Spaces after the sign were skipped, so a value is empty only when another ending character
      // or the end of the line follows, as in "token=,".
      const bool kept =
          value.empty() || std::find(kKeptValues.begin(), kKeptValues.end(), value) != kKeptValues.end();
      replacement = kept ? std::string(value) : std::string(kRedacted);
    }
    out.append(line.substr(copied, value_start - copied));
    out += replacement;
    copied = value_end;
    from = value_end;
  }
  out.append(line.substr(copied));
  return out;
}

// ---- Phase 2: tokens --------------------------------------------------------

bool is_token_separator(char32_t c) {
  // "=", ":" and square brackets are left out on purpose: scrub_at_depth splits at "=" itself, and
  // URLs, ports and IPv6 addresses need the others intact.
  switch (c) {
    case U'"': case U'\'': case U'(': case U')': case U',': case U';': case U'<': case U'>': case U'{':
    case U'|': case U'}':
      return true;
    default:
      return text::is_white_space(c);
  }
}

bool has_personal_prefix(std::string_view core) {
  return std::any_of(kPersonalPathPrefixes.begin(), kPersonalPathPrefixes.end(),
                     [&](std::string_view p) { return core.starts_with(p); });
}

bool is_path(std::string_view core) {
  if (core.size() >= 3 && is_ascii_letter(core[0]) && core[1] == ':' && (core[2] == '/' || core[2] == '\\')) {
    return true;
  }
  return core.starts_with("//") || core.starts_with("\\\\") || has_personal_prefix(core);
}

bool is_url(std::string_view core) {
  std::string lower(core.substr(0, 10));
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  for (std::string_view scheme : {"http://", "https://", "file://", "velkrin://"}) {
    if (std::string_view(lower).starts_with(scheme)) return true;
  }
  return false;
}

bool is_email(std::string_view core) {
  const std::size_t at = core.find('@');
  // An empty local part must be refused here, since local_part_ok accepts empty text.
  if (at == std::string_view::npos || at == 0) return false;
  if (core.find('.', at + 1) == std::string_view::npos) return false;
  if (at + 1 < core.size() && core[at + 1] == '.') return false;
  if (core.ends_with('.')) return false;
  return local_part_ok(core.substr(0, at));
}

// A key or token written in base64 or base64url: a long run of that
// alphabet (padding at the end) mixing at least two of digits, upper- and
// lower-case letters, so that long plain words stay readable.
bool is_base64_run(std::string_view core) {
  std::string_view body = core;
  while (body.ends_with('=')) body.remove_suffix(1);
  if (core.size() - body.size() > 2 || body.size() < 32) return false;
  bool digit = false, upper = false, lower = false;
  for (char c : body) {
    if (is_digit(c)) digit = true;
    else if (c >= 'A' && c <= 'Z') upper = true;
    else if (c >= 'a' && c <= 'z') lower = true;
    else if (c != '+' && c != '/' && c != '-' && c != '_') return false;
  }
  // Lower-case words joined by hyphens show one kind only and stay, however long they are.
  return int(digit) + int(upper) + int(lower) >= 2;
}

// The order matters where shapes overlap. "aa:bb:cc:dd:ee:ff" would also pass as IPv6, a long hex
// run often passes as base64, and a long path can do so too because "/" is in that alphabet. An
// empty result means that nothing matched.
std::string_view placeholder_for(std::string_view core) {
  if (is_url(core)) return "<url>";
  if (is_email(core)) return "<email>";
  if (is_path(core)) return "<path>";
  if (is_ipv4_token(core)) return "<ip>";
  if (is_mac_token(core)) return "<mac>";
  if (is_ipv6_token(core)) return "<ip>";
  if (core.size() >= 32 && all_of(core, is_hex)) return "<hex>";
  if (is_base64_run(core)) return "<key>";
  return {};
}

}  // namespace

bool local_part_ok(std::string_view text) {
  return all_of(text, [](char c) {
    return is_ascii_letter(c) || is_digit(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
  });
}

bool is_ipv4_token(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = text.substr(colon + 1);
    if (!port.empty() && all_of(port, is_digit) && text.substr(0, colon).find(':') == std::string_view::npos) {
      text = text.substr(0, colon);
    }
  }
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Three digits at most also keep value below 1000, so it cannot overflow.
    if (part.empty() || part.size() > 3 || !all_of(part, is_digit)) return false;
    int value = 0;
    for (char c : part) value = value * 10 + (c - '0');
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool is_mac_token(std::string_view text) {
  if (text.size() != 17) return false;  // six pairs and five separators
  bool all_zero = true;
  for (std::size_t i = 0; i < 17; ++i) {
    const char c = text[i];
    if (i % 3 == 2) {
      if (c != ':' && c != '-') return false;
    } else {
      if (!is_hex(c)) return false;
      if (c != '0') all_zero = false;
    }
  }
  // An all-zero address names no device and stays readable; is_ipv6_token refuses it as well,
  // having neither "::" nor a letter to go by.
  return !all_zero;
}

bool is_ipv6_token(std::string_view text) {
  while (text.starts_with('[')) text.remove_prefix(1);
  // Brackets, port and zone go before the colons are counted: "[fe80::1%eth0]:443" is tested as
  // "fe80::1".
  if (const auto close = text.find(']'); close != std::string_view::npos) text = text.substr(0, close);
  if (const auto zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
  const auto colons = std::count(text.begin(), text.end(), ':');
  if (colons < 2 || colons > 7) return false;
  if (!all_of(text, [](char c) { return is_hex(c) || c == '.' || c == ':'; })) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = text.find(':', start);
    const std::string_view part =
        text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (part.size() >= 5 && !is_ipv4_token(part)) return false;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // Keeps clock times: "12:30:45" has two colons and valid digits, but no "::" and no letter.
  return text.find("::") != std::string_view::npos || std::any_of(text.begin(), text.end(), is_ascii_letter);
}

namespace {

// "a=b=c=…" is scrubbed value by value; a token with more "=" than any real
// one has is looked at whole below this depth, so outside text cannot run
// the stack out.
constexpr int kMaxValueDepth = 32;

std::string scrub_at_depth(std::string_view token, int depth) {
  std::string_view core = token;
  std::string_view mark;
  if (token.size() > 1 && !token.starts_with('[')) {
    const char last = token.back();
    if (last == '!' || last == '.' || last == ':' || last == '?' || last == ']') {
      core = token.substr(0, token.size() - 1);
      mark = token.substr(token.size() - 1);
    }
  }
  const std::size_t eq = core.find('=');
  if (eq != std::string_view::npos && eq != 0 && eq + 1 != core.size() && depth < kMaxValueDepth) {
    const std::string_view value = core.substr(eq + 1);
    std::string scrubbed = scrub_at_depth(value, depth + 1);
    // If the value came back unchanged, the whole core is still tested below. A base64 key padded
    // with "==" depends on this, because its first "=" looks like an assignment.
    if (scrubbed != value) return std::string(core.substr(0, eq + 1)) + scrubbed + std::string(mark);
  }
  const std::string_view placeholder = placeholder_for(core);
  if (placeholder.empty()) return std::string(token);
  return std::string(placeholder) + std::string(mark);
}

}  // namespace

std::string scrub_text(std::string_view token) { return scrub_at_depth(token, 0); }

std::string redact_log_line(std::string_view line) {
  std::string keyed(line);
  for (std::string_view key : kRedactedKeys) keyed = redact_key(keyed, key, false);
  for (std::string_view key : kSecretKeys) keyed = redact_key(keyed, key, true);

  // A view into keyed, which must not change while tokens are being cut from it.
  const std::string_view s = keyed;
  std::string out;
  out.reserve(s.size());
  std::size_t token_start = 0;
  std::size_t i = 0;
  auto flush_token = [&](std::size_t end) {
    if (end > token_start) out += scrub_text(s.substr(token_start, end - token_start));
  };
  while (i < s.size()) {
    const auto decoded = text::decode_utf8_at(s, i);
    // Malformed bytes are stepped over by the length the decoder reports and stay part of the
    // current token.
    const std::size_t len = decoded ? decoded->length : decoded.error().length;
    if (decoded && is_token_separator(decoded->code_point)) {
      flush_token(i);
      out.append(s.substr(i, len));
      token_start = i + len;
    }
    i += len;
  }
  // The last token has no separator after it to flush it.
  flush_token(s.size());
  return out;
}

}  // namespace velkrin::log
