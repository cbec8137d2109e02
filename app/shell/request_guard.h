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

// The shell's own routes; every other path is the application's content.
inline constexpr std::string_view kLaunchPath = "/__velkrin/launch";
inline constexpr std::string_view kInvokePath = "/__velkrin/invoke";
inline constexpr std::string_view kEventsPath = "/__velkrin/events";
inline constexpr std::string_view kUploadPath = "/__velkrin/upload";
inline constexpr std::string_view kShellPrefix = "/__velkrin/";

// A request target's path: what comes before its first "?" or "#".
std::string_view path_of(std::string_view target);
// The value of the first query parameter of that name, as written (not
// decoded); nullopt when there is none.
std::optional<std::string_view> query_param(std::string_view target, std::string_view name);

// Where the guard lets a request through to, with what it presents there,
// or the answer that turns it away. Whose tickets and launch tokens they
// are is for the shell that made them to look up.
struct Admission {
  enum class Door {
    refused,
    launch,   // credential: the launch token
    invoke,   // credential: the window's ticket; command: the command's name
    upload,   // credential: the window's ticket
    events,   // credential: the window's ticket
    content,  // the application's content
  };
  Door door = Door::refused;
  unsigned status = 403;  // refused: the answer's status and text
  std::string_view reason;
  std::string_view credential;  // views into the request
  std::string_view command;
};

// The routes' rules: the launch is a GET with the guard's Host (and Origin,
// if any) and a token; every other route also needs the secret, and an
// Origin unless it only reads (GET, HEAD); a command is a POST that names
// itself and its window's ticket, an upload a POST with the ticket, the
// event socket an upgrade with the ticket in its query. upgrade: the
// request asks for a WebSocket. Pure.
Admission admit(const GuardConfig& guard, const HttpRequest& request, bool upgrade);

}  // namespace velkrin::app::shell
