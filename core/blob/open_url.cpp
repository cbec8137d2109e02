#include "core/blob/open_url.h"

#include "core/families/open.h"

namespace velkrin::blob {

std::string_view open_url_refusal_word(OpenUrlRefusal r) {
  return r == OpenUrlRefusal::scheme ? "scheme" : "invalid";
}

// The open-on-PC family owns the rule; the HTTPS route only speaks its two words.
std::optional<OpenUrlRefusal> check_open_url(std::string_view url) {
  const auto code = families::check_open_url(url);
  if (!code) return std::nullopt;
  return *code == families::OpenResultCode::Scheme ? OpenUrlRefusal::scheme : OpenUrlRefusal::invalid;
}

}  // namespace velkrin::blob
