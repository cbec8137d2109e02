/*
 * Answers the notification view's commands. Changes to the settings go through change_settings,
 * which edits them, saves them, hands a copy to the notification thread and then has the pages
 * refreshed. The commands that act on notifications only pass a message to that thread and answer
 * true or false as send_notify_command reports.
 */
#include "app/commands/notify_commands.h"

#include "app/notify/notify_page.h"
#include "platform/bluetooth_settings.h"

namespace velkrin::app {

namespace {

Answer boolean_answer(bool b) { return std::string(b ? "true" : "false"); }

// Applies edit to the settings, saves them, tells the thread and the pages.
template <typename Edit>
Answer change_settings(const platform::AppHandle& app, Edit edit) {
  // Without the state there is nothing to change, and the command still resolves with null.
  const auto state = app.state<NotifyState>();
  if (!state) return std::string("null");
  // The edit and the copy happen in the same with() call, so the thread gets exactly the settings
  // this edit produced.
  const auto now = state->settings.with([&](companion::NotifySettings& s) {
    edit(s);
    return s;
  });
  save_notify_settings(*state);
  send_notify_command(app, AncsApplySettings{now});
  emit_notifications(app);
  return std::string("null");
}

}  // namespace

Answer notifications_command(const platform::AppHandle& app, const DecodedArgs&) { return notify_view(app); }

Answer set_notify_settings_command(const platform::AppHandle& app, const DecodedArgs& args) {
  // The command layer checked the record; the file's reader makes it settings.
  const auto* next = args.get<companion::NotifySettings>("settings");
  if (!next) return std::unexpected(std::string("invalid settings"));
  return change_settings(app, [&](companion::NotifySettings& s) { s = std::move(*next); });
}

Answer mute_app_command(const platform::AppHandle& app, const DecodedArgs& args) {
  const std::string id = args.text("appId");
  const bool muted = args.flag("muted");
  // Muting an app twice or unmuting one that is not muted leaves the list as it was, but the
  // settings are still saved and sent.
  return change_settings(app, [&](companion::NotifySettings& s) {
    if (muted)
      s.muted_apps.insert(id);
    else
      s.muted_apps.erase(id);
  });
}

Answer notification_action_command(const platform::AppHandle& app, const DecodedArgs& args) {
  return boolean_answer(
      send_notify_command(app, AncsPerformAction{static_cast<std::uint32_t>(args.number("uid")), args.flag("positive")}));
}

Answer clear_notifications_command(const platform::AppHandle& app, const DecodedArgs&) {
  return boolean_answer(send_notify_command(app, AncsClearAll{}));
}

Answer retry_notifications_command(const platform::AppHandle& app, const DecodedArgs&) {
  return boolean_answer(send_notify_command(app, AncsRetryNow{}));
}

Answer open_bluetooth_settings_command(const platform::AppHandle&, const DecodedArgs&) {
  (void)platform::open_bluetooth_settings();
  // Null is the answer whether or not the settings window opened.
  return std::string("null");
}

}  // namespace velkrin::app
