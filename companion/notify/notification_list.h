#pragma once
// The phone notifications that the ANCS client completed, as the
// notifications view shows them: grouped by app, with the privacy setting
// applied. Owned by the Bluetooth notification thread; not thread-safe.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "companion/notify/ancs.h"

namespace velkrin::companion {

// The two fields of the notification settings (notify.json) that the list uses.
struct NotificationListSettings {
  bool hide_previews = false;
  std::set<std::string> muted_apps;
};

struct NotificationList {
  std::vector<AncsNotification> notifications;  // in list order
  std::map<std::string, std::string> app_names;  // learned from the phone
  NotificationListSettings settings;
};

struct NotificationRow {
  std::uint32_t uid = 0;
  std::uint8_t category = 0;  // ANCS CategoryID; see notification_category_name
  std::string title, subtitle, message;  // all empty when previews are hidden
  std::string date;
  std::optional<std::string> positive;  // only when the PositiveAction flag is set
  std::optional<std::string> negative;  // only when the NegativeAction flag is set
  bool hidden = false;
  bool operator==(const NotificationRow&) const = default;
};

struct NotificationGroup {
  std::string app_id;
  std::string app_name;
  bool muted = false;
  std::vector<NotificationRow> rows;  // in list order
  bool operator==(const NotificationGroup&) const = default;
};

NotificationList notification_list_new(NotificationListSettings settings);

// Adds a notification at the end, or replaces the one with the same UID in place.
void add_notification(NotificationList& list, AncsNotification notification);
void learn_app_name(NotificationList& list, std::string_view app_id, std::string_view name);
// Removes every notification with that UID; true when any was removed.
bool remove_notification(NotificationList& list, std::uint32_t uid);

// The learned display name, else the last "."-separated piece when not empty, else the identifier.
std::string app_name_for(const NotificationList& list, std::string_view app_id);
// Groups in the order of each app's first notification.
std::vector<NotificationGroup> notification_groups(const NotificationList& list);

// "other", "incoming_call", ... "entertainment" for CategoryIDs 0 to 11; "other" beyond.
std::string_view notification_category_name(std::uint8_t category);

}  // namespace velkrin::companion
