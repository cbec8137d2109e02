// The four switches of the general settings, the autostart entry, and the
// pairing window's commands with its QR image.
#include <nlohmann/json.hpp>

#include "app/bridge/host_access.h"
#include "app/commands/command_bodies.h"
#include "app/commands/host_pairing.h"
#include "app/state/app_state.h"
#include "companion/catalog/catalog.h"
#include "core/log/log.h"
#include "core/pairing/pairing_link.h"
#include "host/pairing/pairing_offer.h"
#include "host/service/host.h"

namespace velkrin::app {

namespace {

// AppState must be registered before a switch is used, since the pointer is not tested. The edit
// runs inside with, so it should stay short.
template <typename F>
Answer set_switch(const platform::AppHandle& app, F&& edit) {
  app.state<AppState>()->app_settings.with([&](AppSettings& s) { edit(s); });
  return std::string("null");
}

// Shared by opening a window and asking for its state, so both answers have the same shape. qr_svg
// is null when no image could be made, and the rest of the offer still goes out.
Answer offer_answer(const host::PairingOffer& offer) {
  nlohmann::ordered_json out = host::pairing_offer_json(offer);
  const auto svg = pairing_qr_svg(offer.qr);
  out["qr_svg"] = svg ? nlohmann::ordered_json(*svg) : nlohmann::ordered_json(nullptr);
  return out.dump();
}

}  // namespace

Answer set_clipboard_watch_command(const platform::AppHandle& app, const DecodedArgs& args) {
  const bool on = args.flag("enabled");
  return set_switch(app, [on](AppSettings& s) { s.clipboard_watch = on; });
}

Answer set_clipboard_autocopy_command(const platform::AppHandle& app, const DecodedArgs& args) {
  const bool on = args.flag("enabled");
  return set_switch(app, [on](AppSettings& s) { s.clipboard_autocopy = on; });
}

// The system entry is changed first, so a refusal leaves the setting as it was. The answer is then
// read back from the system and may differ from the value asked for.
Answer set_autostart_command(const platform::AppHandle& app, const DecodedArgs& args) {
  const bool on = args.flag("enabled");
  if (auto r = app.runtime().set_autostart(on); !r) return std::unexpected(r.error().message);
  app.state<AppState>()->app_settings.with([on](AppSettings& s) { s.autostart = on; });
  auto now = app.runtime().autostart_enabled();
  if (!now) return std::unexpected(now.error().message);
  return std::string(*now ? "true" : "false");
}

Answer set_open_links_auto_command(const platform::AppHandle& app, const DecodedArgs& args) {
  const bool on = args.flag("enabled");
  app.state<AppState>()->app_settings.with([on](AppSettings& s) { s.open_links_auto = on; });
  // A running host has its own copy of this switch, guarded by its mutex. Without this step a
  // change would reach only the app's settings.
  if (const auto host = running_host(app); host && host->open) {
    std::lock_guard lock(host->open->mutex);
    host->open->open_links_auto = on;
  }
  return std::string("null");
}

Answer open_pairing_command(const platform::AppHandle& app, const DecodedArgs&) {
  const auto host = running_host(app);
  // Opening needs a host and reports an error without one, while closing and asking for the state
  // answer null.
  if (!host) return std::unexpected(companion::t("error.starting"));
  const auto offer = host_pairing(host)->open_pairing_window(pairing::new_pairing_window());
  return offer_answer(offer);
}

Answer close_pairing_command(const platform::AppHandle& app, const DecodedArgs&) {
  const auto host = running_host(app);
  if (!host) return std::string("null");
  // Nothing to close: no event, no announce.
  (void)host_pairing(host)->close_pairing_window("closed");
  return std::string("null");
}

// Rebuilds the offer of the window already open and never opens one. Null means no host, no
// window, an expired one, or one without a QR secret.
Answer pairing_state_command(const platform::AppHandle& app, const DecodedArgs&) {
  const auto host = running_host(app);
  if (!host) return std::string("null");
  host::PairingOffer offer;
  {
    // The slot stays locked while the offer is filled, because window refers into it; PIN, secret
    // and expiry thus belong to the same window. The lock ends with the block, before the QR image
    // is drawn.
    auto slot = host->session_settings().pairing_slot->lock();
    if (!slot->has_value()) return std::string("null");
    const auto& window = **slot;
    // Read once, so the expiry test and the remaining time use the same moment.
    const auto now = identity::steady_clock().now();
    if (window.expired(now) || !window.qr_secret) return std::string("null");
    offer.hosts = host::pairing_hosts(host->config().bind_addr);
    offer.port = host->server_info_snapshot().tcp.port;
    const auto& pk = host->session_settings().static_public;
    std::array<std::uint8_t, 32> key{};
    std::copy(pk.begin(), pk.end(), key.begin());
    offer.qr = pairing::pairing_link_url(
        pairing::pairing_link_record(offer.hosts, offer.port, key, *window.qr_secret, host->config().name));
    const auto left = window.opened_at + window.duration - now;
    // Cut to whole seconds: 59.9 s left is answered as 59. The floor of 0 keeps a negative value
    // out of the unsigned field.
    offer.expires_in_s =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(left).count()));
    offer.pin = std::string(window.pin.text());
  }
  return offer_answer(offer);
}

}  // namespace velkrin::app
