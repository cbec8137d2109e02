/*
 * Carries phone notifications between the Bluetooth notification thread and the user interface.
 * The session reports through an AppPublisher, which stores the result in NotifyState and emits a
 * fresh JSON view, or turns toast requests into XML toasts. In the other direction a clicked
 * toast's argument string is parsed and becomes a command on the session's channel, or opens the
 * main window. Both sides meet in NotifyState, whose fields are locked one by one. Commands can be
 * sent once start_notification_thread has stored the channel's sender.
 */
#include "app/notify/notify_page.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <exception>
#include <system_error>

#include "app/bridge/host_access.h"
#include "app/window/window_events.h"
#include "core/log/log.h"
#include "platform/thread_name.h"
#include "platform/toast.h"

namespace velkrin::app {

namespace {

using nlohmann::ordered_json;

void append_escaped(std::string& out, std::string_view text) { out += xml_escape(text); }

ordered_json optional_text(const std::optional<std::string>& t) { return t ? ordered_json(*t) : ordered_json(nullptr); }

// The apps of the list newest first, then the muted ones without a
// notification, in sorted order.
std::vector<NotifyApp> apps_of(const AncsSessionState& state) {
  // insert reports false for an app already met, so its newest notification fixes its place. With
  // notifications from a, b, a and with b and c muted, the result is a, b (muted), c (muted).
  std::vector<NotifyApp> apps;
  std::set<std::string> seen;
  for (const auto& n : state.list.notifications) {
    if (!seen.insert(n.app_id).second) continue;
    apps.push_back({n.app_id, companion::app_name_for(state.list, n.app_id), state.settings.muted_apps.contains(n.app_id)});
  }
  for (const auto& id : state.settings.muted_apps) {
    if (seen.contains(id)) continue;
    apps.push_back({id, companion::app_name_for(state.list, id), true});
  }
  return apps;
}

// Only the publisher the notification thread calls; everything goes to the app.
class AppPublisher final : public AncsPublisher {
 public:
  explicit AppPublisher(platform::AppHandle app) : app_(std::move(app)) {}
  void set_notify_status(NotifyStatus status, std::optional<std::string> device) override {
    if (const auto state = app_.state<NotifyState>()) {
      state->status.set(status);
      state->device.set(std::move(device));
    }
    emit_notifications(app_);
  }
  std::optional<std::string> notify_device() override {
    const auto state = app_.state<NotifyState>();
    return state ? state->device.get() : std::nullopt;
  }
  // The app:: qualifier is needed: inside the class the plain name finds this one-argument method,
  // not the free function.
  void set_ancs_status(const AncsSessionState& state) override { app::set_ancs_status(app_, state); }
  void show_notification_toast(const NotifyUpdates& batch, const AncsSessionState& state) override {
    app::show_notification_toast(app_, batch, state);
  }

 private:
  platform::AppHandle app_;
};

}  // namespace

// Copies each field out under its own lock and builds the JSON from the copies, so no lock is held
// while serializing. The copies may come from different moments; the publishing functions emit
// after storing, so a later event carries the settled values.
std::string notify_view(const platform::AppHandle& app) {
  const auto state = app.state<NotifyState>();
  std::vector<companion::NotificationGroup> groups;
  std::vector<NotifyApp> apps;
  NotifyStatus status = NotifyStatus::unsupported;
  std::optional<std::string> device;
  companion::NotifySettings settings;
  if (state) {  // one lock at a time, in this order
    groups = state->groups.get();
    apps = state->apps.get();
    status = state->status.get();
    device = state->device.get();
    settings = state->settings.get();
  }
  ordered_json view;
  view["status"] = notify_status_name(status);
  view["device"] = optional_text(device);
  view["settings"] = companion::notify_settings_to_json(settings);
  view["groups"] = ordered_json::array();
  for (const auto& g : groups) {
    ordered_json group;
    group["app_id"] = g.app_id;
    group["app_name"] = g.app_name;
    group["muted"] = g.muted;
    group["rows"] = ordered_json::array();
    for (const auto& r : g.rows) {
      ordered_json row;
      row["uid"] = r.uid;
      row["app_id"] = g.app_id;
      row["app_name"] = g.app_name;
      row["category"] = companion::notification_category_name(r.category);
      row["title"] = r.title;
      row["subtitle"] = r.subtitle;
      row["message"] = r.message;
      row["date"] = r.date;
      row["positive"] = optional_text(r.positive);
      row["negative"] = optional_text(r.negative);
      row["hidden"] = r.hidden;
      group["rows"].push_back(std::move(row));
    }
    view["groups"].push_back(std::move(group));
  }
  view["apps"] = ordered_json::array();
  for (const auto& a : apps) view["apps"].push_back({{"app_id", a.app_id}, {"name", a.name}, {"muted", a.muted}});
  // Texts from the phone are valid UTF-8 (decoded leniently); replace rather
  // than throw should one not be.
  return view.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void emit_notifications(const platform::AppHandle& app) {
  if (!app) return;
  (void)app.runtime().emit(kNotifyEvent, notify_view(app));
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Drops tab and carriage return as well; line feed stays because toast bodies use it between
    // subtitle and message.
    if (c < 0x20 && c != '\n') continue;
    if (c == 0x7F) continue;
    // 128-159 arrive as C2 80 .. C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      // C2 85 is a control character and both its bytes go; C2 B7, the middle dot, is copied. The
      // extra ++i skips the second byte, which would be broken UTF-8 on its own.
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += static_cast<char>(c);
    }
  }
  return out;
}

// Phone texts go in through append_escaped, since a title with an ampersand or angle bracket would
// otherwise break the document. The separator in launch and arguments is written as an entity for
// the same reason; once the XML is decoded it is the plain & that parse_toast_activation splits
// at. UID 7 with a positive label gives a button with action=positive&uid=7.
std::string notification_toast_xml(const NotifyToast& toast) {
  const std::string uid = std::to_string(toast.uid);
  std::string x = "<toast";
  if (toast.is_call) x += " scenario=\"incomingCall\"";
  x += " launch=\"action=open&amp;uid=" + uid + "\"><visual><binding template=\"ToastGeneric\"><text>";
  append_escaped(x, toast.title);
  x += "</text><text>";
  append_escaped(x, toast.body);
  x += "</text><text placement=\"attribution\">";
  append_escaped(x, toast.app);
  x += " \u00B7 iPhone</text></binding></visual>";
  if (toast.positive || toast.negative) {
    x += "<actions>";
    const auto action = [&](const std::optional<std::string>& label, std::string_view kind) {
      if (!label) return;
      x += "<action content=\"";
      append_escaped(x, *label);
      x += "\" arguments=\"action=";
      x += kind;
      x += "&amp;uid=" + uid + "\"/>";
    };
    action(toast.positive, "positive");
    action(toast.negative, "negative");
    x += "</actions>";
  }
  x += "</toast>";
  return x;
}

// Takes the first uid= and the first action= piece, in either order. The default result opens the
// window and stands unless both parts are valid: action=negative&uid=7 gives UID 7 with positive
// false, while action=open&uid=7 or a missing UID opens the window.
ToastActivation parse_toast_activation(std::string_view arguments) {
  std::optional<std::string_view> uid_text, action;
  std::size_t start = 0;
  for (;;) {
    const std::size_t amp = arguments.find('&', start);
    const std::string_view piece = arguments.substr(start, amp == std::string_view::npos ? amp : amp - start);
    if (!uid_text && piece.starts_with("uid=")) uid_text = piece.substr(4);
    if (!action && piece.starts_with("action=")) action = piece.substr(7);
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  std::optional<std::uint32_t> uid;
  if (uid_text) {
    std::string_view digits = *uid_text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text must be a number that fits 32 bits: 7x stops early, 4294967296 is out of
    // range and an empty text has no digits, so uid stays unset.
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) uid = value;
  }
  ToastActivation a;
  if (!action || !uid || (*action != "positive" && *action != "negative")) return a;
  a.open_window = false;
  a.uid = *uid;
  a.positive = *action == "positive";
  return a;
}

void on_toast_activated(const platform::AppHandle& app, std::string_view arguments) {
  const ToastActivation a = parse_toast_activation(arguments);
  if (!a.open_window) {
    // The result is dropped: when no sender is stored, the click has no effect.
    send_notify_command(app, AncsPerformAction{a.uid, a.positive});
    return;
  }
  // Activations arrive on a system thread; windows are the main thread's.
  (void)app.runtime().post([app] { show_main_window(app); });
}

void show_notification_toast(const platform::AppHandle& app, const NotifyUpdates& batch,
                             const AncsSessionState& state) {
  // Refreshes are just noted in the loop. The publish at the end passes the state as it stands
  // after the whole batch, so one is enough.
  bool refresh = false;
  for (const auto& update : batch) {
    const auto* toast = std::get_if<NotifyToast>(&update);
    if (!toast) {
      refresh = true;
      continue;
    }
    // A weak reference, because a strong one in the callback would keep the runtime alive for as
    // long as the toast's handler exists.
    const std::weak_ptr<platform::ShellRuntime> weak = app.weak();
    auto shown = platform::show_xml_toast(kToastAppId, notification_toast_xml(*toast), std::to_string(toast->uid),
                                          [weak](std::string arguments) {
                                            // A toast may be clicked after the program has gone.
                                            if (auto runtime = weak.lock())
                                              on_toast_activated(platform::AppHandle(runtime), arguments);
                                          });
    // Falls back to a plain toast with title and body, without buttons or the activation callback.
    if (!shown) show_toast(app, toast->app + " \u00B7 " + toast->title, toast->body);
  }
  if (refresh) set_ancs_status(app, state);
}

void set_ancs_status(const platform::AppHandle& app, const AncsSessionState& state) {
  if (const auto notify = app.state<NotifyState>()) {
    notify->groups.set(companion::notification_groups(state.list));
    notify->apps.set(apps_of(state));
  }
  // Comes after both stores, because the view is read back from NotifyState.
  emit_notifications(app);
}

bool send_notify_command(const platform::AppHandle& app, AncsCommand command) {
  const auto state = app.state<NotifyState>();
  if (!state) return false;
  const auto sender = state->command_sender.get();
  return sender && sender->send(std::move(command));
}

void save_notify_settings(const NotifyState& state) {
  const auto settings = state.settings.get();
  const auto path = state.settings_path.get();
  // With no path there is nowhere to save, and the settings stay in memory alone.
  if (path.empty()) return;
  if (auto saved = companion::save_notify_settings_file(path, settings); !saved)
    log::debug("notify.json not saved", {{"error", saved.error().message()}});
}

std::optional<std::thread> start_notification_thread(const platform::AppHandle& app,
                                                     std::shared_ptr<platform::BleAdapter> adapter,
                                                     const identity::MonotonicClock& clock) {
  const auto state = app.state<NotifyState>();
  if (!adapter || !state) return std::nullopt;
  auto [sender, queue] = make_ancs_command_channel();
  // The thread starts from the settings as they are now. The clock is passed by address, so it
  // must live as long as the thread.
  AncsStart start{std::move(adapter), std::move(queue), state->settings.get(), std::make_shared<AppPublisher>(app),
                  &clock};
  try {
    std::thread thread([start = std::move(start)]() mutable {
      platform::set_current_thread_name("velkrin-ancs");
      ancs_session(std::move(start));
    });
    // Stored after the thread exists, so a failed start leaves no sender behind. Until this line
    // send_notify_command returns false.
    state->command_sender.set(std::move(sender));
    return thread;
  } catch (const std::system_error&) {
    // std::thread throws when the system cannot create a thread. The log is flushed first because
    // terminate ends the process without an orderly shutdown.
    log::error("ancs thread");
    log::flush();
    std::terminate();
  }
}

}  // namespace velkrin::app
