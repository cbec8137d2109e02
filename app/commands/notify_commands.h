#pragma once
// The commands of the notifications page. They only change the settings and
// hand commands to the Bluetooth notification thread; what the phone makes
// of them arrives later as "velkrin://notifications".
#include "app/commands/command_bodies.h"

namespace velkrin::app {

Answer notifications_command(const platform::AppHandle& app, const DecodedArgs& args);
// {settings}: replaced, saved, sent, emitted; null.
Answer set_notify_settings_command(const platform::AppHandle& app, const DecodedArgs& args);
// {appId, muted}: as set_notify_settings with the app added or removed; null.
Answer mute_app_command(const platform::AppHandle& app, const DecodedArgs& args);
// Whether the command reached the notification thread.
Answer notification_action_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer clear_notifications_command(const platform::AppHandle& app, const DecodedArgs& args);
Answer retry_notifications_command(const platform::AppHandle& app, const DecodedArgs& args);
// null; a failure to open the page is ignored.
Answer open_bluetooth_settings_command(const platform::AppHandle& app, const DecodedArgs& args);

}  // namespace velkrin::app
