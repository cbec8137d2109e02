#include "app/shell/request_guard.h"

#include "core/bytes.h"
#include "core/crypto/secure.h"

namespace velkrin::app::shell {

std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto semi = header.find(';');
    std::string_view pair = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (pair.starts_with(' ')) pair.remove_prefix(1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    if (pair.substr(0, eq) == name) return pair.substr(eq + 1);
  }
  return std::nullopt;
}

Refusal check_request(const GuardConfig& guard, const HttpRequest& request, bool origin_required,
                      bool secret_required) {
  const auto host = request.header("host");
  if (!host || *host != guard.host) return Refusal::host;
  const std::size_t origins = request.header_count("origin");
  if (origins > 0) {
    const auto origin = request.header("origin");
    if (!origin || *origin != guard.origin) return Refusal::origin;
  } else if (origin_required) {
    return Refusal::origin;
  }
  if (secret_required) {
    bool ok = false;
    for (const auto& [name, value] : request.headers) {
      if (name != "cookie") continue;
      const auto presented = cookie_value(value, guard.cookie_name);
      if (presented && crypto::ct_equal(as_bytes(*presented), as_bytes(guard.secret))) ok = true;
    }
    if (!ok) return Refusal::secret;
  }
  return Refusal::none;
}

std::string secret_cookie(const GuardConfig& guard) {
  return guard.cookie_name + "=" + guard.secret + "; Path=/; HttpOnly; SameSite=Strict";
}

}  // namespace velkrin::app::shell
