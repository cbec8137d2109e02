#include "companion/sync/find_url.h"

#include "companion/texts/utf8.h"

namespace velkrin::companion::sync {

namespace {

bool has_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto step = utf8_next(s, i);
    if (is_unicode_space(step.cp)) return true;
    i += step.len;
  }
  return false;
}

bool is_link(std::string_view t) {
  if (has_space(t)) return false;
  if (!starts_with_ascii_ci(t, "http://") && !starts_with_ascii_ci(t, "https://")) return false;
  const std::string_view rest = t.substr(t.find("://") + 3);
  return !rest.empty() && rest.front() != '/';
}

}  // namespace

ClipCapture find_url(std::string_view text, std::optional<std::string> html) {
  const std::string_view t = trim_unicode(text);
  ClipCapture capture;
  if (is_link(t)) {
    capture.kind = "link";
    capture.text = std::string(t);
    return capture;
  }
  capture.kind = "text";
  capture.text = std::string(text);
  capture.html = std::move(html);
  return capture;
}

}  // namespace velkrin::companion::sync
