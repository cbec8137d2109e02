// send_text, copy_text, send_clipboard, revoke_peer and third_party_notices.
#include <set>
#include <string>
#include <vector>

#include "app/bridge/bridge_hooks.h"
#include "app/bridge/host_access.h"
#include "app/bridge/host_event_bridge.h"
#include "app/clipboard/clipboard_access.h"
#include "app/commands/command_bodies.h"
#include "app/outbox/outbox.h"
#include "app/state/app_state.h"
#include "companion/catalog/catalog.h"
#include "core/crypto/hash.h"
#include "core/identity/trust_store.h"
#include "core/log/log.h"
#include "core/session/send_path.h"
#include "core/text/utf8.h"
#include "core/wire/control_messages.h"
#include "host/service/host.h"
#include "platform/file.h"
#include "platform/program_path.h"

namespace velkrin::app {

namespace {

constexpr std::string_view kNoticesFile = "THIRD_PARTY_NOTICES.txt";

Digest text_digest(std::string_view text) {
  const auto d = crypto::sha256(as_bytes(text));
  Digest out;
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

// The ids of the paired devices that id names: the exact device id, or, with
// at least 8 characters, the start of a device's id text or key. Resolving
// first lets every later step (trust store, live session, streams, remote
// control, the event, the preferences) act on the same exact ids.
std::vector<std::string> resolve_devices(const std::vector<identity::TrustedDevice>& devices, std::string_view id) {
  std::vector<std::string> out;
  for (const auto& d : devices) {
    const bool match = d.device_id == id || (id.size() >= 8 && (std::string_view(d.device_id).starts_with(id) ||
                                                                std::string_view(d.static_pk).starts_with(id)));
    if (match && std::find(out.begin(), out.end(), d.device_id) == out.end()) out.push_back(d.device_id);
  }
  return out;
}

std::expected<std::string, std::error_code> read_whole(const std::filesystem::path& path) {
  auto file = platform::real_file_system().open_for_reading(path);
  if (!file) return std::unexpected(file.error());
  std::string out;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = file->read_some(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

}  // namespace

Answer send_text_command(const platform::AppHandle& app, const DecodedArgs& args) {
  spawn_delivery(app, OutboxText{args.text("text")});
  return std::string("null");
}

Answer copy_text_command(const platform::AppHandle& app, const DecodedArgs& args) {
  const auto state = app.state<AppState>();
  const std::string text = args.text("text");
  const Digest digest = text_digest(text);
  // Marked as our own before the clipboard changes, so the monitor does not
  // send it straight back to the phone.
  state->mark_own_clipboard_text(digest);
  const auto payload = state->payload_cache.with([&](const PayloadCache& c) { return c.lookup(digest); });
  std::optional<std::string> html;
  if (payload) html.emplace(payload->begin(), payload->end());
  const auto hooks = app.state<BridgeHooks>();
  if (!hooks || !hooks->write_clipboard_html) return std::unexpected(companion::t("error.notReady"));
  // The digest stays set on a failure: the clipboard did not change.
  if (auto written = hooks->write_clipboard_html(text, html); !written) return std::unexpected(written.error());
  return std::string("null");
}

Answer send_clipboard_command(const platform::AppHandle& app, const DecodedArgs&) {
  // Said to the window that asked, not only in a notification: a click that
  // sends nothing must not look like one that worked.
  if (const auto text = app_clipboard(app).read_text(); !text || text->empty()) {
    return std::unexpected(companion::t("error.clipNothing"));
  }
  if (const auto hooks = app.state<BridgeHooks>(); hooks && hooks->send_clipboard_to_phone) {
    hooks->send_clipboard_to_phone();
  }
  return std::string("null");
}

Answer revoke_peer_command(const platform::AppHandle& app, const DecodedArgs& args) {
  const auto host = running_host(app);
  if (!host) return std::unexpected(companion::t("error.starting"));
  const std::string id = args.text("deviceId");

  std::vector<std::string> revoked;
  {
    auto& trust = *host->trust_store();
    std::lock_guard lock(trust.mutex);
    revoked = resolve_devices(trust.store.devices, id);
    for (const auto& exact : revoked) identity::revoke_trusted_device(trust.store.devices, exact);
    if (auto saved = identity::save_trust_store(trust.store); !saved) return std::unexpected(saved.error().display());
  }

  // A phone that is connected but not in the store is still named exactly.
  const std::vector<std::string> targets = revoked.empty() ? std::vector<std::string>{id} : revoked;
  for (const auto& exact : targets) {
    std::shared_ptr<host::LiveSession> live;
    {
      std::lock_guard lock(host->tables.live_mutex);
      if (auto it = host->tables.live.find(exact); it != host->tables.live.end()) {
        live = it->second;
        host->tables.live.erase(it);
      }
    }
    if (live && live->session) {
      // The phone learns why before the session ends; a failed send changes nothing.
      (void)session::send_frame(*live->session->writer, wire::encode_revoke(wire::kRevokeUnpaired));
      session::close_session(*live->session);
    }
    // Its grants go too, not only its live streams: a revoked phone cannot
    // open a stream with a grant it still holds.
    if (host->streams) host->streams->end_peer_streams(exact, "revoked");
    // A re-paired key is asked again.
    host->remote->forget(exact);
  }
  for (const auto& exact : revoked) host->emit(host::HostEvent{host::events::Revoked{exact}});
  for (const auto& exact : targets) reset_device_prefs(app, exact);
  return std::string("null");
}

Answer third_party_notices_command(const platform::AppHandle&, const DecodedArgs&) {
  const auto program = platform::program_path();
  if (!program) return std::unexpected(std::string("the program's folder cannot be found"));
  const auto path = program->parent_path() / kNoticesFile;
  auto text = read_whole(path);
  std::string error;
  if (!text) {
    error = text.error().message();
  } else if (text::utf8_lossy(*text) != *text) {
    error = "stream did not contain valid UTF-8";
  } else {
    return nlohmann::json(*text).dump();
  }
  log::warn("third-party notices not readable: " + error);
  return std::unexpected(error);
}

}  // namespace velkrin::app
