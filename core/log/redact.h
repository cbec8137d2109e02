#pragma once
// Removing personal data and secrets from log lines before they leave the
// machine in a problem report. Two passes over each line: first the values
// of sensitive keys ("name=…", "\"url\": …") become "<redacted>", then every
// remaining token that looks like an address, a path or a long key is
// replaced by a placeholder ("<url>", "<email>", "<path>", "<ip>", "<mac>",
// "<hex>", "<key>").
//
// Pure functions of their text; any thread; never fail. Text that is not
// valid UTF-8 is taken byte by byte where it is broken.
#include <array>
#include <string>
#include <string_view>

namespace velkrin::log {

// The keys whose values are personal, in the order the first pass applies
// them. A key counts only as a whole word: not after a letter, digit, "."
// or "_", and followed by a space, ":" or "=".
inline constexpr std::array<std::string_view, 22> kRedactedKeys = {
    "name", "file", "filename", "file_name", "path", "folder", "dir", "inbox", "phone", "peer_name", "pc",
    "pc_name", "device_name", "text", "title", "url", "host", "addr", "ip", "ssid", "email", "user"};

// Keys whose values are secrets. They are applied after the personal ones
// and also count at the end of a compound name ("dev_token", "static_key"),
// since a secret logged under any such name must not reach a report.
inline constexpr std::array<std::string_view, 5> kSecretKeys = {"token", "pin", "secret", "key", "password"};

// The line with both passes applied.
std::string redact_log_line(std::string_view line);

// One token of the second pass, scrubbed (see the .cpp for the order of the
// checks). A trailing "!", ".", ":", "?" or "]" survives the replacement.
std::string scrub_text(std::string_view token);

// "a.b.c.d" with parts of 1 to 3 digits up to 255, optionally ":port".
bool is_ipv4_token(std::string_view text);
// Six parts of two hex digits split by ":" or "-", not all zeros.
bool is_mac_token(std::string_view text);
// An IPv6 address, optionally in brackets, with a zone ("%12") or port.
bool is_ipv6_token(std::string_view text);
// Every character an ASCII letter or digit or one of ". _ % + -".
bool local_part_ok(std::string_view text);

}  // namespace velkrin::log
