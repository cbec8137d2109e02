// Raw request bytes at the loopback shell: read as a connection reads them,
// then judged by the guard and the routes. The guard's Host, Origin, secret
// and ticket are fixed here, so the seeds carry them and the fuzzer can
// keep or break each.
//
// Whatever is let through must have shown what the door asks for, judged
// again here from the request as read: the one Host, an Origin that is the
// shell's own (required where the route changes anything), the secret in a
// cookie of the shell's name (everywhere but the launch, and its bytes in
// the input), and the door's own method, path and credential. A dropped
// file's name, made safe, is one plain name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/shell/loopback_server.h"
#include "app/shell/request_guard.h"
#include "app/state/page_uploads.h"
#include "core/text/utf8.h"

namespace {

using namespace velkrin::app::shell;
using Door = Admission::Door;

const GuardConfig kGuard{"127.0.0.1:41000", "http://127.0.0.1:41000", "vk_shell_41000",
                         "q7mR2xT9wLc4Vn8Pz1Ks6Hd3Fj0Gy5Ab-Ue_Ri4Wo2M"};

[[noreturn]] void fail() { std::abort(); }

std::size_t count(const HttpRequest& r, std::string_view name) {
  std::size_t n = 0;
  for (const auto& [k, v] : r.headers) n += k == name;
  return n;
}

std::string_view only(const HttpRequest& r, std::string_view name) {
  if (count(r, name) != 1) fail();
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  fail();
}

// Some Cookie header holds "<name>=<secret>" as one of its "; " pairs.
bool presents_secret(const HttpRequest& r) {
  const std::string pair = kGuard.cookie_name + "=" + kGuard.secret;
  for (const auto& [k, v] : r.headers) {
    if (k != "cookie") continue;
    std::string_view rest = v;
    while (true) {
      const auto semi = rest.find(';');
      std::string_view piece = rest.substr(0, semi);
      while (piece.starts_with(' ')) piece.remove_prefix(1);
      if (piece == pair) return true;
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return false;
}

std::string_view path(std::string_view target) {
  const auto end = target.find_first_of("?#");
  return target.substr(0, end);
}

void check_safe_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 200) fail();
  if (name.find_first_of("/\\") != std::string::npos) fail();
  if (!velkrin::text::is_valid_utf8(name)) fail();
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) fail();
  }
  if (name.back() == '.' || name.back() == ' ') fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  LoopbackServerLimits limits;
  limits.max_body_bytes = 64 * 1024;
  const auto read = read_request_text(bytes, limits);
  if (!read) return 0;
  const HttpRequest& req = read->request;
  const Admission a = admit(kGuard, req, read->upgrade);
  if (a.door == Door::refused) {
    if (a.status != 403 && a.status != 404 && a.status != 405) fail();
    return 0;
  }

  // The guard.
  if (only(req, "host") != kGuard.host) fail();
  const bool reads_only = req.method == "GET" || req.method == "HEAD";
  const std::size_t origins = count(req, "origin");
  if (origins > 0 && only(req, "origin") != kGuard.origin) fail();
  if (a.door != Door::launch) {
    if (!presents_secret(req) || bytes.find(kGuard.secret) == std::string_view::npos) fail();
    if (origins == 0 && (!reads_only || a.door != Door::content)) fail();
  }

  // The door.
  const std::string_view p = path(req.target);
  const auto credential_in_query = [&](std::string_view name) {
    const std::string key = "?" + std::string(name) + "=";
    const std::string key2 = "&" + std::string(name) + "=";
    if (a.credential.data() < req.target.data() || a.credential.data() > req.target.data() + req.target.size()) fail();
    const auto at = static_cast<std::size_t>(a.credential.data() - req.target.data());
    const auto before = std::string_view(req.target).substr(0, at);
    if (!before.ends_with(key) && !before.ends_with(key2)) fail();
    const auto after = std::string_view(req.target).substr(at + a.credential.size());
    if (!after.empty() && after.front() != '&' && after.front() != '#') fail();
    if (a.credential.find_first_of("&#") != std::string_view::npos) fail();
  };
  switch (a.door) {
    case Door::launch:
      if (req.method != "GET" || p != kLaunchPath || read->upgrade) fail();
      credential_in_query("token");
      break;
    case Door::invoke:
      if (req.method != "POST" || p != kInvokePath || read->upgrade) fail();
      if (a.credential != only(req, "x-velkrin-ticket") || a.command != only(req, "x-velkrin-command")) fail();
      break;
    case Door::upload: {
      if (req.method != "POST" || p != kUploadPath || read->upgrade) fail();
      if (a.credential != only(req, "x-velkrin-ticket")) fail();
      for (const auto& [k, v] : req.headers) {
        if (k != "x-velkrin-name") continue;
        if (const auto name = velkrin::app::upload_file_name(v)) check_safe_name(*name);
      }
      break;
    }
    case Door::events:
      if (!read->upgrade || p != kEventsPath) fail();
      credential_in_query("ticket");
      break;
    case Door::content:
      if (!reads_only || read->upgrade || p.starts_with(kShellPrefix)) fail();
      break;
    case Door::refused:
      break;
  }
  return 0;
}
