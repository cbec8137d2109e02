/*
 * Sorts a captured text into link or plain text by trimming it and testing what is left. The
 * original is kept for plain text, so trimming never alters it.
 */
#include "companion/sync/find_url.h"

#include "core/text/ascii.h"
#include "core/text/utf8.h"

namespace velkrin::companion::sync {

namespace {

bool has_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Steps by code point, so white space of several bytes, such as a no-break space, is found
    // too.
    const auto step = text::utf8_next(s, i);
    if (text::is_white_space(step.code_point)) return true;
    i += step.length;
  }
  return false;
}

bool is_link(std::string_view t) {
  if (has_space(t)) return false;
  if (!text::starts_with_ascii_ci(t, "http://") && !text::starts_with_ascii_ci(t, "https://")) return false;
  const std::string_view rest = t.substr(t.find("://") + 3);
  return !rest.empty() && rest.front() != '/';
}

}  // namespace

ClipCapture find_url(std::string_view text, std::optional<std::string> html) {
  const std::string_view t = text::trim_white_space(text);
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
