/*
 * Keeps the remote-control decision for each phone in a JSON file and answers the page's commands
 * about it. At start-up the file is parsed once and feeds two places: the host's configuration and
 * the RemoteCtlState that the state command reads. The two changing commands go to the running
 * host alone and write neither the file nor that state themselves. Saving is a separate function
 * that takes the permissions and the path from its caller.
 */
#include "app/commands/remote_commands.h"

#include <nlohmann/json.hpp>

#include "app/bridge/host_access.h"
#include "app/state/remote_ctl_state.h"
#include "companion/settings/damaged_settings.h"
#include "core/log/log.h"
#include "core/text/utf8.h"
#include "host/service/host.h"
#include "platform/file.h"
#include "platform/input.h"
#include "platform/path_text.h"

namespace velkrin::app {

namespace {

constexpr std::string_view kRemoteFile = "remote.json";

std::optional<host::RemotePermission> permission_word(std::string_view w) {
  if (w == "allowed") return host::RemotePermission::allowed;
  if (w == "denied") return host::RemotePermission::denied;
  if (w == "unset") return host::RemotePermission::unset;
  return std::nullopt;
}

// nullopt covers a failed open, a failed read and an oversized file. An empty file is an empty
// string instead, which then fails to parse and counts as malformed.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  auto file = platform::real_file_system().open_for_reading(path);
  if (!file) return std::nullopt;
  std::string out;
  std::vector<std::uint8_t> buf(16 * 1024);
  for (;;) {
    auto n = file->read_some(buf);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (out.size() > (1U << 20)) return std::nullopt;  // far beyond any real list of phones
  }
  return out;
}

}  // namespace

std::optional<RemotePermissionMap> parse_remote_permissions(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  bool bad = false;
  // Only a flat object of words: anything nested is refused as it is met, so
  // a hostile file cannot make the parser dig deep.
  auto check = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    // Depth 0 is the outermost value and depth 1 its members, so {"x":{}} is caught when the inner
    // object starts.
    if (depth > 1 || (depth == 1 && (event == E::object_start || event == E::array_start))) bad = true;
    if (depth == 0 && event == E::array_start) bad = true;
    // Keys arrive at depth 1 too, as their own event, and pass unchecked: any string may be a
    // device id.
    if (depth == 1 && event == E::value && !(parsed.is_string() && permission_word(parsed.get<std::string>()))) {
      bad = true;
    }
    // Returning false only drops the value from doc, so the result must be judged by bad and not
    // by what doc still holds.
    return !bad;
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text.begin(), text.end(), check, true);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // A bare word such as "allowed" is a value at depth 0, which the callback lets through;
  // is_object refuses it here.
  if (bad || !doc.is_object()) return std::nullopt;
  RemotePermissionMap out;
  // The dereference relies on the callback having admitted only strings that permission_word
  // knows.
  for (const auto& [key, value] : doc.items()) out[key] = *permission_word(value.get<std::string>());
  return out;
}

std::string remote_permissions_text(const std::map<std::string, bool, std::less<>>& permissions) {
  if (permissions.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [id, allowed] : permissions) {
    if (!first) out += ",\n";
    first = false;
    // The id goes through the JSON writer to get its quotes and escapes; the two words need none.
    out += "  " + nlohmann::json(id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ": \"" +
           (allowed ? "allowed" : "denied") + "\"";
  }
  out += "\n}";
  return out;
}

std::filesystem::path remote_permissions_path(const platform::AppHandle& app) {
  const auto dir = app.runtime().app_config_dir();
  return dir ? *dir / kRemoteFile : std::filesystem::path(kRemoteFile);
}

// An unreadable file is left where it is; only one that was read and did not parse is handed to
// set_damaged_settings_aside. Both give an empty map.
RemotePermissionMap load_remote_permissions(const std::filesystem::path& path) {
  const auto text = read_file(path);
  if (!text) return {};
  if (auto parsed = parse_remote_permissions(*text)) return std::move(*parsed);
  companion::set_damaged_settings_aside(path, "not a list of remote-control permissions");
  return {};
}

bool save_remote_permissions(const std::filesystem::path& path,
                             const std::map<std::string, bool, std::less<>>& permissions) {
  auto& fs = platform::real_file_system();
  auto fail = [&](std::string_view step, std::error_code ec) {
    log::warn("remote.json not saved", {{"step", step}, {"error", ec.message()}});
    return false;
  };
  // The result is ignored because a missing folder shows up as a failed open just below.
  if (path.has_parent_path()) (void)fs.create_folders(path.parent_path());
  auto tmp = path;
  tmp.replace_extension("json.tmp");
  const auto text = remote_permissions_text(permissions);
  {
    auto file = fs.open(tmp, {.access = platform::Access::write, .creation = platform::Creation::create_or_truncate,
                              .follow_links = false});
    if (!file) return fail("open", file.error());
    if (auto w = file->write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}); !w) {
      return fail("write", w.error());
    }
    if (auto c = file->close(); !c) return fail("close", c.error());
  }
  if (auto r = fs.rename_replace(tmp, path); !r) return fail("rename", r.error());
  return true;
}

// An "unset" line reaches the host's map but not the state, whose map holds only true or false.
// With one phone allowed and another unset, config gets two entries and the state one.
void install_remote_permissions(const platform::AppHandle& app, host::HostConfig& config) {
  const auto path = remote_permissions_path(app);
  const auto loaded = load_remote_permissions(path);
  config.remote_permissions = loaded;
  auto state = std::make_shared<RemoteCtlState>();
  state->permissions.with([&](auto& p) {
    for (const auto& [id, perm] : loaded) {
      if (perm != host::RemotePermission::unset) p[id] = perm == host::RemotePermission::allowed;
    }
  });
  // Path and permissions are filled in before manage, so nobody can find a half-filled state.
  state->path.set(path);
  (void)app.manage(std::move(state));
}

// Works without a registered state too: both collections are then empty, and "supported" is still
// answered.
Answer remote_state_command(const platform::AppHandle& app, const DecodedArgs&) {
  nlohmann::ordered_json out;
  out["permissions"] = nlohmann::ordered_json::object();
  out["active"] = nlohmann::ordered_json::array();
  if (const auto state = app.state<RemoteCtlState>()) {
    const auto permissions = state->permissions.get();
    for (const auto& [id, allowed] : permissions) out["permissions"][id] = allowed ? "allowed" : "denied";
    const auto active = state->active.get();
    for (const auto& id : active) out["active"].push_back(id);
  }
  // Whether a phone's input would reach this PC's desktop at all.
  out["supported"] = platform::system_input()->injects();
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Answer set_remote_permission_command(const platform::AppHandle& app, const DecodedArgs& args) {
  if (const auto host = running_host(app)) {
    host->remote->record_remote_permission(args.text("deviceId"), args.flag("allowed"));
  }
  return std::string("null");
}

// Answers null with or without a running host.
Answer stop_remote_command(const platform::AppHandle& app, const DecodedArgs& args) {
  if (const auto host = running_host(app)) {
    // Every active phone pauses at once; this one is then refused for good.
    host->remote->remote_guard_event(0, true);
    host->remote->record_remote_permission(args.text("deviceId"), false);
  }
  return std::string("null");
}

}  // namespace velkrin::app
