#include "core/blob/open_url.h"

#include <algorithm>

namespace velkrin::blob {

namespace {

constexpr std::size_t kMaxUrl = 8192;

bool is_allowed_byte(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (c < 0x21 || c > 0x7E) return false;
  return std::string_view("\"<>\\^`{|}").find(ch) == std::string_view::npos;
}

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_scheme_word(std::string_view s, std::string_view word) {
  if (s.size() != word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view open_url_refusal_word(OpenUrlRefusal r) {
  return r == OpenUrlRefusal::scheme ? "scheme" : "invalid";
}

std::optional<OpenUrlRefusal> check_open_url(std::string_view url) {
  if (url.empty() || url.size() > kMaxUrl) return OpenUrlRefusal::invalid;
  if (!std::all_of(url.begin(), url.end(), is_allowed_byte)) return OpenUrlRefusal::invalid;

  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return OpenUrlRefusal::invalid;
  const std::string_view scheme = url.substr(0, colon);
  if (scheme.empty() || !is_alpha(scheme.front())) return OpenUrlRefusal::invalid;
  const bool well_formed = std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
  });
  if (!well_formed) return OpenUrlRefusal::invalid;
  if (!is_scheme_word(scheme, "http") && !is_scheme_word(scheme, "https")) return OpenUrlRefusal::scheme;

  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return OpenUrlRefusal::invalid;
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const auto at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']'));
    while (host.starts_with('[')) host.remove_prefix(1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty()) return OpenUrlRefusal::invalid;
  return std::nullopt;
}

}  // namespace velkrin::blob
