/*
 * Decides whether a request may enter the shell, and by which door. admit() takes the path off the
 * target, picks the route's rules and runs check_request(), which tests Host, then Origin, then
 * the cookie's secret, and stops at the first that fails. Only after that does it read the ticket,
 * token or command name the route needs, and it passes them on without judging them. They are
 * views into the request, so the request must outlive the Admission made from it.
 */
#include "app/shell/request_guard.h"

#include "core/bytes.h"
#include "core/crypto/secure.h"

namespace velkrin::app::shell {

std::optional<std::string_view> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto semi = header.find(';');
    std::string_view pair = header.substr(0, semi);
    // The rest is cut off before the pair is looked at, so the continue below still moves on. For
    // "a=1; b=2" the first round leaves " b=2", whose leading space is stripped in the next. A
    // value keeps any further "=", since only the first one splits.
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
  // Counted first, so that an Origin which is there but for which header() gives no value is
  // refused even where none is required.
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
      // The loop goes on after a match, and a cookie header without the secret does not undo one
      // found in another.
      if (presented && crypto::ct_equal(as_bytes(*presented), as_bytes(guard.secret))) ok = true;
    }
    if (!ok) return Refusal::secret;
  }
  return Refusal::none;
}

std::string secret_cookie(const GuardConfig& guard) {
  return guard.cookie_name + "=" + guard.secret + "; Path=/; HttpOnly; SameSite=Strict";
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find_first_of("?#")); }

std::optional<std::string_view> query_param(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
  }
  return std::nullopt;
}

namespace {

using Door = Admission::Door;

Admission refuse(unsigned status, std::string_view reason) { return {Door::refused, status, reason, {}, {}}; }
Admission through(Door door, std::string_view credential = {}, std::string_view command = {}) {
  return {door, 0, {}, credential, command};
}

}  // namespace

Admission admit(const GuardConfig& guard, const HttpRequest& request, bool upgrade) {
  const std::string_view path = path_of(request.target);
  if (upgrade) {
    if (path != kEventsPath || check_request(guard, request, true, true) != Refusal::none) {
      return refuse(403, "refused");
    }
    const auto ticket = query_param(request.target, "ticket");
    if (!ticket) return refuse(403, "refused");
    return through(Door::events, *ticket);
  }
  if (path == kUploadPath) {
    // Checked before the method, so a caller without the secret gets 403 whatever its method; 405
    // is told only to one that passed.
    if (check_request(guard, request, true, true) != Refusal::none) return refuse(403, "refused");
    if (request.method != "POST") return refuse(405, "method not allowed");
    const auto ticket = request.header("x-velkrin-ticket");
    if (!ticket) return refuse(403, "refused");
    return through(Door::upload, *ticket);
  }
  if (path == kLaunchPath) {
    if (request.method != "GET" || check_request(guard, request, false, false) != Refusal::none) {
      return refuse(403, "refused");
    }
    const auto token = query_param(request.target, "token");
    if (!token) return refuse(403, "this launch address is used or unknown");
    return through(Door::launch, *token);
  }
  const bool safe_method = request.method == "GET" || request.method == "HEAD";
  if (check_request(guard, request, !safe_method, true) != Refusal::none) return refuse(403, "refused");
  if (path == kInvokePath) {
    if (request.method != "POST") return refuse(405, "method not allowed");
    const auto command = request.header("x-velkrin-command");
    const auto ticket = request.header("x-velkrin-ticket");
    if (!command || !ticket) return refuse(403, "refused");
    return through(Door::invoke, *ticket, *command);
  }
  // Comes after the known routes, so a mistyped path such as /__velkrin/foo ends in 404 and does
  // not reach the content. It also comes after the check, so without the secret the answer is 403.
  if (path.starts_with(kShellPrefix)) return refuse(404, "not found");
  if (!safe_method) return refuse(405, "method not allowed");
  return through(Door::content);
}

}  // namespace velkrin::app::shell
