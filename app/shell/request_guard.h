#pragma once
// Who may talk to the loopback shell: only the pages it launched. Every
// request must name exactly this server as Host; a request that carries an
// Origin (every POST and WebSocket does) must carry exactly this server's;
// and every request but the launch itself must carry the per-run secret in
// its cookie, which only the launch sets (HttpOnly, SameSite=Strict).
#include <string>
#include <string_view>

#include "app/shell/http_types.h"

namespace velkrin::app::shell {

struct GuardConfig {
  std::string host;         // "127.0.0.1:<port>"
  std::string origin;       // "http://127.0.0.1:<port>"
  std::string cookie_name;  // names the port: browsers share cookies across ports
  std::string secret;       // the per-run secret (base64url)
};

enum class Refusal {
  none,
  host,    // Host missing, repeated or not exactly this server
  origin,  // Origin foreign, or missing where it is required
  secret,  // no cookie with the secret
};

// origin_required: POST and WebSocket requests must carry an Origin.
// secret_required: false only for the launch request.
Refusal check_request(const GuardConfig& guard, const HttpRequest& request, bool origin_required,
                      bool secret_required);

// The value of the named cookie in a Cookie header; nullopt when absent.
std::optional<std::string_view> cookie_value(std::string_view cookie_header, std::string_view name);

// The Set-Cookie value that hands the secret to the browser.
std::string secret_cookie(const GuardConfig& guard);

}  // namespace velkrin::app::shell
