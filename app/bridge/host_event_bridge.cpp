/*
 * Turns one host event into what the application does about it. bridge_host_event serialises the
 * event while it is still untouched, then does the remote-control bookkeeping and the mirror
 * window, and last visits the event in on_kind, which needs AppState. Shared states are looked up
 * by type through the app handle, and an unregistered one leaves its steps out. Where a step has
 * both a hook and a built-in fallback, the hook wins. The device-settings functions at the end
 * carry one phone's change from memory to the file and on to the running host.
 */
#include "app/bridge/host_event_bridge.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/bridge/bridge_hooks.h"
#include "app/bridge/host_access.h"
#include "app/commands/remote_commands.h"
#include "app/outbox/outbox.h"
#include "app/state/app_state.h"
#include "app/state/remote_ctl_state.h"
#include "app/state/stream_state.h"
#include "app/window/remote_guard.h"
#include "app/window/tray_status.h"
#include "app/window/window_events.h"
#include "companion/catalog/catalog.h"
#include "companion/settings/greeted.h"
#include "companion/settings/settings_names.h"
#include "core/bytes.h"
#include "core/crypto/hash.h"
#include "core/log/log.h"
#include "core/text/utf8.h"
#include "host/capture/capture_tool.h"
#include "host/service/host.h"
#include "platform/path_text.h"

namespace velkrin::app {

namespace {

namespace ev = host::events;
using companion::t;
using companion::t_with;

constexpr std::size_t kMirrorLabelChars = 12;
constexpr std::size_t kTextToastChars = 80;
constexpr std::size_t kClipToastChars = 60;
// Compared with a strict "greater than": 58 seconds left shows no toast, 59 does.
constexpr std::uint64_t kOpenAppToastAfterS = 58;

// Null when no hooks are registered. The returned reference keeps the struct alive while one of
// its functions runs.
std::shared_ptr<BridgeHooks> hooks(const platform::AppHandle& app) { return app.state<BridgeHooks>(); }

void update_tray_status(const platform::AppHandle& app) {
  if (auto h = hooks(app); h && h->update_tray_status) h->update_tray_status();
  else request_tray_status_update(app);
}

// The emptiness is read under the lock, but the guard is told after the lock is released. The
// guard gets the current answer on every call, even when it has not changed, so it has to accept
// the same value repeatedly.
void tell_remote_guard(const platform::AppHandle& app, const RemoteCtlState& remote) {
  const bool any = !remote.active.with([](const auto& active) { return active.empty(); });
  if (auto h = hooks(app); h && h->start_remote_guard) h->start_remote_guard(any);
  else start_remote_guard(app, any);
}

// Changes the decisions and saves them under the one lock: two changes at
// once would otherwise write the file together (a torn file loads empty and
// forgets every phone) or save an older copy last.
template <typename F>
void change_remote_permissions(const platform::AppHandle& app, RemoteCtlState& remote, F change) {
  // The path and the hooks are fetched before the permissions lock is taken, so the path's own
  // lock is never held inside it.
  const auto path = remote.path.get();
  const auto h = hooks(app);
  remote.permissions.with([&](auto& permissions) {
    change(permissions);
    // A hook replaces the built-in file write. With neither a hook nor a path, the change lives in
    // memory only.
    if (h && h->save_remote_permissions) h->save_remote_permissions(permissions);
    else if (!path.empty()) (void)app::save_remote_permissions(path, permissions);
  });
}

void remote_bookkeeping(const platform::AppHandle& app, const host::HostEvent& event) {
  const auto remote = app.state<RemoteCtlState>();
  if (!remote) return;
  // Erasing an id that is not active changes nothing, but the guard is still told. If P1 closes
  // while P2 is still controlling, the set stays non-empty and the guard hears true again.
  auto end_active = [&](const std::string& id) {
    remote->active.with([&](auto& active) { active.erase(id); });
    tell_remote_guard(app, *remote);
  };
  if (const auto* e = std::get_if<ev::Revoked>(&event)) {
    end_active(e->peer_id);
    // The permissions are saved even when the revoked phone had no entry.
    change_remote_permissions(app, *remote, [&](auto& p) { p.erase(e->peer_id); });
  } else if (const auto* e = std::get_if<ev::Closed>(&event)) {
    end_active(e->peer_id);
  } else if (std::holds_alternative<ev::RemoteAsk>(event)) {
    show_main_window(app);
  } else if (const auto* e = std::get_if<ev::RemoteState>(&event)) {
    // A paused session still counts as active, so the guard keeps running through a pause. Any
    // other state, such as "stopped", takes the phone out of the set.
    const bool on = e->state == "allowed" || e->state == "paused" || e->state == "secure_desktop";
    remote->active.with([&](auto& active) {
      if (on) {
        active.insert(e->peer_id);
      } else {
        active.erase(e->peer_id);
      }
    });
    tell_remote_guard(app, *remote);
  } else if (const auto* e = std::get_if<ev::RemotePermission>(&event)) {
    change_remote_permissions(app, *remote, [&](auto& p) { p[e->peer_id] = e->allowed; });
  }
}

void open_mirror_window(const platform::AppHandle& app, const ev::StreamStarted& started) {
  if (started.kind != "mirror") return;
  // The label is the window's identity. Two stream ids with the same first twelve usable
  // characters share one window, which is brought forward with the page it already has.
  const std::string label = mirror_window_label(started.stream_id);
  auto& rt = app.runtime();
  if (rt.has_window(label)) {
    (void)rt.unminimize_window(label);
    (void)rt.focus_window(label);
    // Returning here keeps a second window from being created under a label that is in use.
    return;
  }
  // Stays false when no stream preferences are registered.
  bool on_top = false;
  if (const auto streams = app.state<StreamState>()) on_top = streams->stream_prefs.get().mirror_on_top;
  platform::WindowConfig w;
  w.label = label;
  w.page = mirror_page(started.stream_id);
  w.title = t("mirror.title");
  w.size = {420, 860};
  w.min_size = platform::Size{240, 360};
  w.always_on_top = on_top;
  (void)rt.create_window(std::move(w));
}

// Empty without a configuration folder; callers then skip the greeting altogether.
std::optional<std::filesystem::path> greeted_path(const platform::AppHandle& app) {
  const auto dir = app.runtime().app_config_dir();
  if (!dir) return std::nullopt;
  return *dir / companion::kGreetedFile;
}

// Adds the phone to greeted.json; true when it was not there before.
bool greet_once(const std::filesystem::path& path, const std::string& device_id) {
  auto greeted = companion::read_greeted(path);
  if (!companion::greeted_insert(greeted, device_id)) return false;
  (void)companion::write_greeted(path, greeted);
  // The answer depends on the set that was read, not on whether the write succeeded.
  return true;
}

// Renders the text as a JSON string, so quotes and line breaks arrive escaped and the log entry
// stays on one line. Invalid UTF-8 becomes the replacement character; the default handler would
// throw.
std::string quoted(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Gives a one-line text such as SessionError { error: "x", code: 101, reason: None, pin: None,
// reopens: None }. The doubled braces in the format are fmt's escape for single ones.
std::string session_error_debug(const ev::SessionError& e) {
  // The pin is a secret: only whether there was one is logged.
  return fmt::format("SessionError {{ error: {}, code: {}, reason: {}, pin: {}, reopens: {} }}", quoted(e.error),
                     e.code, e.reason ? "Some(" + quoted(*e.reason) + ")" : "None", e.pin ? "<redacted>" : "None",
                     e.reopens ? fmt::format("Some({})", *e.reopens) : "None");
}

// The generic lambda is instantiated for each alternative of the event, and "if constexpr" keeps
// just the matching branch. A kind without a branch compiles to nothing and has no side effect
// here.
void on_kind(const platform::AppHandle& app, AppState& state, host::HostEvent& event) {
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::PairingOpen>) {
          // Stored as a shared pointer to const: a reader holding the previous offer keeps it
          // intact while the slot moves on.
          state.pairing_offer.set(std::make_shared<const ev::PairingOffer>(e.pairing));
        } else if constexpr (std::is_same_v<E, ev::PairingClosed>) {
          state.pairing_offer.set(nullptr);
        } else if constexpr (std::is_same_v<E, ev::Paired>) {
          // Done before anything else for the pairing, so a phone that pairs again does not go on
          // with the choice stored for it earlier.
          reset_device_prefs(app, e.peer_id);
          // The result is ignored on purpose of the later Link event: the phone is now on record,
          // so that event finds it there and shows no second greeting.
          if (const auto path = greeted_path(app)) greet_once(*path, e.peer_id);
          show_toast(app, t_with("notify.paired", {{"peer", e.peer}}),
                     t_with("notify.paired.body", {{"words", e.safety_phrase}}));
          spawn_flush(app);
        } else if constexpr (std::is_same_v<E, ev::Connected>) {
          spawn_flush(app);
        } else if constexpr (std::is_same_v<E, ev::SessionError>) {
          // Strangers' failed handshakes come fast: once a minute per kind
          // (code and reason word, never the text, which may carry values
          // the peer chose) and address. Never destroyed: detached threads
          // may still log while the process's statics are torn down.
          static auto& gate = *new log::RepeatGate;
          // Code 101 without a reason gives the key "101:"; with the reason "busy" it would be
          // "101:busy".
          const std::string kind = std::to_string(e.code) + ":" + e.reason.value_or("");
          // An empty result means this entry is suppressed. Otherwise it holds how many were left
          // out since the last one, and a count of 0 is logged without the "repeated" field.
          if (const auto left_out = gate.admit(kind, e.address, log::RepeatGate::Clock::now())) {
            // Errors caused by strangers draw on a different log budget than those of own phones.
            const auto budget = e.stranger ? log::Budget::stranger : log::Budget::own;
            if (*left_out == 0) {
              log::event(log::Level::warn, log::kDefaultTarget, "session error: " + session_error_debug(e), {},
                         budget);
            } else {
              log::event(log::Level::warn, log::kDefaultTarget, "session error: " + session_error_debug(e),
                         {{"repeated", *left_out}}, budget);
            }
          }
        } else if constexpr (std::is_same_v<E, ev::Text>) {
          // Also called when the text has no HTML, because that clears what an earlier identical
          // text left in the cache.
          remember_incoming_html(app, e.text, e.html);
          show_toast(app, t_with("notify.text", {{"peer", e.peer}}), text::first_chars(e.text, kTextToastChars));
        } else if constexpr (std::is_same_v<E, ev::Clipboard>) {
          // An item without text, such as an image, ends here; the pages have already been sent
          // the event.
          if (!e.text) return;
          // Comes before the auto-copy check, so the HTML can be found by its text even when
          // nothing is copied automatically.
          remember_incoming_html(app, *e.text, e.html);
          if (!state.app_settings.get().clipboard_autocopy) return;
          // The digest is recorded before the write, so it is already in place when the new
          // content becomes visible to anything that watches the clipboard.
          state.mark_own_clipboard_text(crypto::sha256(as_bytes(*e.text)));
          if (auto h = hooks(app); h && h->write_clipboard_html) (void)h->write_clipboard_html(*e.text, e.html);
          show_toast(app, t("notify.clipCopied"), text::first_chars(*e.text, kClipToastChars));
        } else if constexpr (std::is_same_v<E, ev::File>) {
          const std::string name = text::utf8_lossy(platform::path_utf8(e.path.filename()));
          // Empty for a bare file name: "photo.jpg" has no parent path.
          const std::string folder = text::utf8_lossy(platform::path_utf8(e.path.parent_path()));
          platform::Notification toast;
          toast.title = t("notify.fileReceived");
          toast.body = t_with("notify.fileReceived.body", {{"name", name}, {"folder", folder}});
          toast.action_type = std::string(kReceivedFileAction);
          // Carries the whole path for the click, apart from the name and folder in the body,
          // which are for reading.
          toast.data = nlohmann::json{{"velkrin_received_path", platform::path_utf8(e.path)}}.dump(
              -1, ' ', false, nlohmann::json::error_handler_t::replace);
          (void)app.runtime().show_notification(std::move(toast));
        } else if constexpr (std::is_same_v<E, ev::Revoked> || std::is_same_v<E, ev::Closed> ||
                             std::is_same_v<E, ev::Nearby>) {
          update_tray_status(app);
        } else if constexpr (std::is_same_v<E, ev::OpenRequest>) {
          // Results other than "asked" and "blocked", for example "opened", show no toast.
          if (e.result == "asked") {
            show_toast(app, t_with(e.kind == "url" ? "open.notify.link" : "open.notify.file", {{"who", e.peer}}),
                       t("open.notify.body"));
          } else if (e.result == "blocked") {
            show_toast(app, t("open.notify.blocked"), t_with("open.notify.blockedBody", {{"name", e.target}}));
          }
        } else if constexpr (std::is_same_v<E, ev::Capture>) {
          // An absent remaining time never shows the toast, and later events with 58 seconds or
          // fewer stay quiet as well.
          if (e.state == "waiting_phone" && e.wait_left_s && *e.wait_left_s > kOpenAppToastAfterS) {
            show_toast(app, t("capture.notify.openApp"), t("capture.notify.openAppBody"));
          }
          if (host::capture::capture_state_is_final(e.state)) {
            if (auto h = hooks(app); h && h->capture_finished) {
              // "done" without a path is handed over as not done, so a hook that sees done can
              // rely on a path being there.
              h->capture_finished({e.id, e.state == "done" && e.path.has_value(), e.path, e.deliver, e.kind == "scan",
                                   e.mime});
            }
          }
        } else if constexpr (std::is_same_v<E, ev::Print>) {
          if (e.state == "error") {
            show_toast(app, t_with("print.notify.failed", {{"name", e.name}}),
                       e.detail ? *e.detail : t("print.printerError"));
          }
        } else if constexpr (std::is_same_v<E, ev::Link>) {
          // greet_once records the phone in the file, so the greeting does not come back with the
          // next link or after a restart. The tray update stands outside this condition and runs
          // for known phones too.
          if (const auto path = greeted_path(app); path && greet_once(*path, e.peer_id)) {
            show_toast(app, t_with("tray.status.connectedTo", {{"phone", e.peer}}),
                       t_with(e.link == "usb" ? "presence.balloon.bodyUsb" : "presence.balloon.body",
                              {{"phone", e.peer}}));
          }
          update_tray_status(app);
        }
      },
      event);
}

}  // namespace

void bridge_host_event(const platform::AppHandle& app, host::HostEvent event) {
  if (!app) return;
  {
    std::string json;
    json.reserve(128);
    // The text lives in its own block because nothing after the emit needs it. A failed emit is
    // ignored, and the steps below still run.
    if (ev::serialize_host_event(event, json)) (void)app.runtime().emit("velkrin://event", std::move(json));
  }
  // Runs before AppState is looked up, so it does not depend on that state being registered.
  remote_bookkeeping(app, event);
  if (const auto* s = std::get_if<ev::Stream>(&event)) {
    // A Stream event wraps a variant of its own; of its alternatives, the bridge acts here on
    // StreamStarted.
    if (const auto* started = std::get_if<ev::StreamStarted>(&s->stream)) open_mirror_window(app, *started);
  }
  const auto state = app.state<AppState>();
  if (!state) return;
  on_kind(app, *state, event);
}

host::HostEventSink make_host_event_sink(const platform::AppHandle& app) {
  // Weak: the host lives in AppState, which the runtime holds; a strong
  // handle here would keep the runtime alive for good.
  return std::make_shared<const std::function<void(host::HostEvent)>>([shell = app.weak()](host::HostEvent event) {
    // The lock gives a strong reference for the length of one event. Once the runtime is gone it
    // gives none, and the event is dropped.
    if (auto runtime = shell.lock()) bridge_host_event(platform::AppHandle(std::move(runtime)), std::move(event));
  });
}

// Unlike a host event's emit, this one's failure is returned to the caller.
platform::ShellResult<> emit_server_info(const platform::AppHandle& app, const host::ServerInfo& info) {
  std::string json;
  host::serialize_server_info(info, json);
  return app.runtime().emit("velkrin://server", std::move(json));
}

std::string mirror_window_label(std::string_view stream_id) {
  std::string label = "mirror-";
  std::size_t kept = 0;
  for (const char c : stream_id) {
    if (kept == kMirrorLabelChars) break;
    // Explicit ASCII ranges keep the result independent of the locale. Both bytes of a UTF-8 "é"
    // fail the test and are skipped, so "éabc" gives "mirror-abc". An id with no usable character
    // gives the bare "mirror-".
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) continue;
    label += c;
    ++kept;
  }
  return label;
}

std::string mirror_page(std::string_view stream_id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string page = "mirror.html?stream=";
  for (const char ch : stream_id) {
    // Without this conversion a byte such as 0xC3 could be negative, and the shift below would
    // index in front of the table.
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    if (unreserved) {
      page += ch;
    } else {
      page += '%';
      // High half first, then low: "&" is 0x26 and becomes "%26".
      page += kHex[c >> 4];
      page += kHex[c & 0xF];
    }
  }
  return page;
}

void remember_incoming_html(const platform::AppHandle& app, std::string_view text,
                            const std::optional<std::string>& html) {
  const auto state = app.state<AppState>();
  if (!state) return;
  std::optional<Bytes> payload;
  // The bytes are built before the cache lock is taken, which leaves just the store under it.
  if (html) payload = to_bytes(*html);
  state->payload_cache.with([&](PayloadCache& cache) { cache.store(text, std::move(payload)); });
}

void reset_device_prefs(const platform::AppHandle& app, std::string_view device_id) {
  const auto state = app.state<AppState>();
  if (!state) return;
  // Erasing, saving and copying happen under one lock, so another change cannot slip between the
  // map and its file. save_device_settings takes the lock of the path, not this one, and so may be
  // called here. The host is given the copy after the lock is released.
  const auto settings = state->device_settings.with([&](companion::DeviceSettings& s) {
    // A phone without an entry causes no write, though the host is still handed the table
    // afterwards.
    if (s.devices.erase(std::string(device_id)) > 0) save_device_settings(app, s);
    return s;
  });
  push_device_settings(app, settings);
}

void save_device_settings(const platform::AppHandle& app, const companion::DeviceSettings& settings) {
  const auto state = app.state<AppState>();
  if (!state) return;
  const auto path = state->device_settings_path.get();
  if (path.empty()) return;
  if (auto r = companion::write_device_settings(path, settings); !r) {
    log::warn("device settings not saved: " + r.error().message());
  }
}

void push_device_settings(const platform::AppHandle& app, const companion::DeviceSettings& settings) {
  const auto host = running_host(app);
  if (!host) return;
  companion::DeviceSettings chosen;
  for (const auto& [id, prefs] : settings.devices) {
    // Entries whose clipboard_read is not set are left out, so the host's table holds no row for
    // them.
    if (prefs.clipboard_read) chosen.devices.emplace(id, prefs);
  }
  // The table is built beforehand, so the host's lock covers a single move. The whole table is
  // replaced, which is how a phone erased from the map disappears from the host.
  std::lock_guard lock(host->device_prefs_mutex);
  host->device_prefs = std::move(chosen);
}

}  // namespace velkrin::app
