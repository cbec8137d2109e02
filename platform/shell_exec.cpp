#include "platform/shell_exec.h"

namespace velkrin::platform {

namespace {

// Whether url begins with the lower-case prefix, ASCII letters in either case.
bool starts_without_case(std::string_view url, std::string_view prefix) {
  if (url.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool is_web_url(std::string_view url) {
  return starts_without_case(url, "http://") || starts_without_case(url, "https://");
}

bool is_mail_url(std::string_view url) {
  constexpr std::string_view kMailScheme = "mailto:";
  if (!starts_without_case(url, kMailScheme) || url.size() == kMailScheme.size()) return false;
  // The shell would hand a blank or a control character on to the mail
  // program's command line.
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return false;
  }
  return true;
}

}  // namespace velkrin::platform
