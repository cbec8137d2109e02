/*
 * Keeps notifications in one flat list and builds the grouped view from it on demand, so adding,
 * replacing and removing never have to repair any groups. Learned app names are stored apart from
 * the notifications and looked up when the groups are built, so a name that arrives late still
 * shows in the next result. Privacy and muting are applied in that same step and leave the stored
 * notifications unchanged.
 */
#include "companion/notify/notification_list.h"

#include <algorithm>
#include <array>
#include <unordered_map>

namespace velkrin::companion {

namespace {

// The position is the category number, so the order must not change.
constexpr std::array<std::string_view, 12> kCategoryNames = {
    "other",  "incoming_call", "missed_call",          "voicemail", "social",   "schedule",
    "email",  "news",          "health_and_fitness",   "business_and_finance", "location", "entertainment"};

}  // namespace

NotificationList notification_list_new(NotificationListSettings settings) {
  NotificationList list;
  list.settings = std::move(settings);
  return list;
}

void add_notification(NotificationList& list, AncsNotification notification) {
  for (auto& n : list.notifications) {
    if (n.uid == notification.uid) {
      n = std::move(notification);
      return;
    }
  }
  list.notifications.push_back(std::move(notification));
}

void learn_app_name(NotificationList& list, std::string_view app_id, std::string_view name) {
  list.app_names[std::string(app_id)] = std::string(name);
}

bool remove_notification(NotificationList& list, std::uint32_t uid) {
  return std::erase_if(list.notifications, [uid](const AncsNotification& n) { return n.uid == uid; }) > 0;
}

std::string app_name_for(const NotificationList& list, std::string_view app_id) {
  if (const auto it = list.app_names.find(std::string(app_id)); it != list.app_names.end()) return it->second;
  const std::size_t dot = app_id.rfind('.');
  // For "com.example." the piece after the last dot is empty, so the whole identifier is returned.
  const std::string_view last = dot == std::string_view::npos ? app_id : app_id.substr(dot + 1);
  return std::string(last.empty() ? app_id : last);
}

std::vector<NotificationGroup> notification_groups(const NotificationList& list) {
  std::vector<NotificationGroup> groups;
  std::unordered_map<std::string, std::size_t> index;
  const bool hide = list.settings.hide_previews;
  for (const auto& n : list.notifications) {
    // The map holds positions, not pointers, because push_back may move the groups. groups.size()
    // is read before the push, so it is the slot a new app is about to get.
    auto [it, fresh] = index.try_emplace(n.app_id, groups.size());
    if (fresh)
      groups.push_back({n.app_id, app_name_for(list, n.app_id), list.settings.muted_apps.contains(n.app_id), {}});
    NotificationRow row;
    row.uid = n.uid;
    row.category = n.category_id;
    if (!hide) {
      row.title = n.title;
      row.subtitle = n.subtitle;
      row.message = n.message;
    }
    row.date = n.date;
    // Action labels follow the event flags alone; hidden previews do not remove them.
    if (n.event_flags & kAncsFlagPositiveAction) row.positive = n.positive_action;
    if (n.event_flags & kAncsFlagNegativeAction) row.negative = n.negative_action;
    row.hidden = hide;
    groups[it->second].rows.push_back(std::move(row));
  }
  return groups;
}

std::string_view notification_category_name(std::uint8_t category) {
  return category < kCategoryNames.size() ? kCategoryNames[category] : kCategoryNames[0];
}

}  // namespace velkrin::companion
