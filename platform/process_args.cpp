/*
 * Splits a command line in one left-to-right pass, each outer round skipping blanks and then
 * building one argument until an unquoted blank or the end.
 */
#include "platform/process.h"

namespace velkrin::platform {

std::vector<std::string> split_windows_arguments(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  for (;;) {
    while (i < line.size() && blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !blank(line[i]))) {
      if (line[i] == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') {
          ++n;
          ++i;
        }
        // Three backslashes and a quote give one backslash and a literal quote; with two, the
        // quote stays unread for the next round to toggle quoting.
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (line[i] == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += line[i++];
    }
    // Pushed even when empty, so a bare "" still counts as an argument.
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace velkrin::platform
