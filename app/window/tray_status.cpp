/*
 * Works out what the tray says about the phones and writes it to the menu entry, the tooltip and
 * an event. tray_state_of reads the host's tables into a TrayState, and update_tray_status turns
 * that into text and hands it to the shell. Other threads go through request_tray_status_update,
 * which posts the work, and refresh_tray_loop does so at intervals because a sighting grows old
 * without any event.
 */
#include "app/window/tray_status.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/bridge/host_access.h"
#include "companion/catalog/catalog.h"
#include "core/text/utf8.h"
#include "host/service/host.h"

namespace velkrin::app {

std::string_view TrayState::key() const {
  switch (link.kind) {
    case companion::TrayLinkState::Kind::Connected:
      return "connected";
    case companion::TrayLinkState::Kind::Nearby:
      return "nearby";
    case companion::TrayLinkState::Kind::NotConnected:
      break;
  }
  return "off";
}

namespace {

// Copies the session pointers under live_mutex and reads each session only after letting it go, so
// the two mutexes are not held together. The shared pointers keep a session alive if it leaves the
// table meanwhile.
std::vector<companion::TrayPhone> connected_phones(host::Host& host) {
  std::vector<std::shared_ptr<host::LiveSession>> live;
  {
    std::lock_guard lock(host.tables.live_mutex);
    for (const auto& [id, session] : host.tables.live) live.push_back(session);
  }
  std::vector<companion::TrayPhone> phones;
  for (const auto& session : live) {
    if (!session) continue;
    std::lock_guard lock(session->link_mutex);
    phones.push_back({session->name, session->link_kind});
  }
  std::stable_sort(phones.begin(), phones.end(),
                   [](const companion::TrayPhone& a, const companion::TrayPhone& b) { return a.name < b.name; });
  return phones;
}

// A paired, not revoked phone without a session, seen within the window
// (a sighting stamped later than now counts too).
bool any_paired_nearby(host::Host& host, std::chrono::steady_clock::time_point now) {
  std::set<std::string, std::less<>> live;
  {
    std::lock_guard lock(host.tables.live_mutex);
    for (const auto& [id, session] : host.tables.live) live.insert(id);
  }
  std::set<std::string, std::less<>> seen;
  {
    std::lock_guard lock(host.tables.nearby_mutex);
    for (const auto& [id, phone] : host.tables.nearby) {
      // The first test lets a future stamp count. The limit itself is outside: 44 s ago is nearby,
      // exactly 45 s is not.
      if (phone.seen > now || now - phone.seen < kNearbyWindow) seen.insert(id);
    }
  }
  // Without a recent sighting the answer is settled, so the trust store is not locked.
  if (seen.empty()) return false;
  std::lock_guard lock(host.trust_store()->mutex);
  for (const auto& d : host.trust_store()->store.devices) {
    if (!d.revoked && !live.contains(d.device_id) && seen.contains(d.device_id)) return true;
  }
  return false;
}

}  // namespace

// A live session outranks a nearby phone: with one phone connected and another just seen, the
// state is Connected.
TrayState tray_state_of(host::Host* host, std::chrono::steady_clock::time_point now) {
  if (!host) return {companion::TrayLinkState::NotConnected()};
  auto phones = connected_phones(*host);
  if (!phones.empty()) return {companion::TrayLinkState::Connected(std::move(phones))};
  if (any_paired_nearby(*host, now)) return {companion::TrayLinkState::Nearby()};
  return {companion::TrayLinkState::NotConnected()};
}

std::string tray_tooltip(std::string_view status_line) {
  const std::string full = companion::t_with("tray.tooltip", {{"status", status_line}});
  std::size_t chars = 0, cut = 0;
  for (std::size_t pos = 0; pos < full.size();) {
    const auto d = text::decode_utf8_at(full, pos);
    // Malformed bytes also advance the position, by the length the error gives, and count as one
    // character.
    pos += d ? d->length : d.error().length;
    ++chars;
    // Remembers the end of character 119 but cuts only once a 121st turns up: 120 characters stay
    // whole, 121 become 119 and the ellipsis.
    if (chars == kTooltipMaxChars - 1) cut = pos;
    if (chars > kTooltipMaxChars) return full.substr(0, cut) + "\u2026";
  }
  return full;
}

void update_tray_status(const platform::AppHandle& app) {
  if (!app) return;
  const auto host = running_host(app);
  const TrayState state = tray_state_of(host.get(), std::chrono::steady_clock::now());
  const std::string line = companion::tray_status_text(state.link);
  auto& shell = app.runtime();
  // Before the menu is built there is no entry to write to; the tooltip and the event are still
  // tried.
  if (const auto item = app.state<TrayStatusItem>()) {
    if (const auto entry = item->entry.get()) (void)shell.set_menu_text(entry->menu_id, entry->entry_id, line);
  }
  if (shell.has_tray(kTrayId)) (void)shell.set_tray_tooltip(kTrayId, tray_tooltip(line));
  (void)shell.emit(kTrayStatusEvent, nlohmann::json{{"line", line}, {"key", std::string(state.key())}}.dump());
}

void request_tray_status_update(const platform::AppHandle& app) {
  if (!app) return;
  (void)app.runtime().post([weak = app.weak()] {
    // The application may end between posting and running, and then nothing is done.
    if (auto runtime = weak.lock()) update_tray_status(platform::AppHandle(std::move(runtime)));
  });
}

void refresh_tray_loop(std::weak_ptr<platform::ShellRuntime> app, std::chrono::milliseconds interval) {
  for (;;) {
    std::this_thread::sleep_for(interval);
    // The strong reference lasts for one pass only, so the sleep does not keep the application
    // alive. Its end is noticed after the current sleep, up to one interval late.
    auto runtime = app.lock();
    if (!runtime) return;
    request_tray_status_update(platform::AppHandle(std::move(runtime)));
  }
}

}  // namespace velkrin::app
