/*
 * Checks the list through its public functions, from the stored order to the rows the view
 * receives. One helper builds the notifications with the same texts and action labels each time,
 * so a difference in a row comes from the flags, the settings or the grouping. No test relies on a
 * list from another, so they can run in any order.
 */
#include "companion/notify/notification_list.h"

#include <gtest/gtest.h>

namespace velkrin::companion {
namespace {

// The initializer is positional and must follow the field order of AncsNotification. Both action
// labels are filled whatever the flags say, which lets the tests see that a label without its flag
// is left out.
AncsNotification note(std::uint32_t uid, std::string app, std::uint8_t flags = 0, std::uint8_t category = 4) {
  return AncsNotification{std::move(app), "title", "sub", "msg", "20240101T000000", "Accept", "Decline",
                          uid, category, flags, false};
}

TEST(NotificationList, AppNames) {
  auto list = notification_list_new({});
  EXPECT_EQ(app_name_for(list, "com.example.chat"), "chat");
  EXPECT_EQ(app_name_for(list, "com.example."), "com.example.");
  EXPECT_EQ(app_name_for(list, "plain"), "plain");
  EXPECT_EQ(app_name_for(list, ""), "");
  learn_app_name(list, "com.example.chat", "Chat Pro");
  EXPECT_EQ(app_name_for(list, "com.example.chat"), "Chat Pro");
}

TEST(NotificationList, GroupsRowsAndActions) {
  auto list = notification_list_new({false, {"com.b"}});
  add_notification(list, note(1, "com.a", kAncsFlagPositiveAction));
  add_notification(list, note(2, "com.b", kAncsFlagNegativeAction, 1));
  add_notification(list, note(3, "com.a", kAncsFlagPositiveAction | kAncsFlagNegativeAction));
  add_notification(list, note(4, "com.A"));  // identifiers compare exactly
  const auto groups = notification_groups(list);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].app_id, "com.a");
  EXPECT_EQ(groups[0].app_name, "a");
  EXPECT_FALSE(groups[0].muted);
  ASSERT_EQ(groups[0].rows.size(), 2u);
  EXPECT_EQ(groups[0].rows[0], (NotificationRow{1, 4, "title", "sub", "msg", "20240101T000000", "Accept",
                                                std::nullopt, false}));
  // Notification 3 joins the first group although com.b came between, since grouping is by
  // identifier and not by neighbours.
  EXPECT_EQ(groups[0].rows[1].uid, 3u);
  EXPECT_EQ(groups[0].rows[1].negative, "Decline");
  EXPECT_EQ(groups[1].app_id, "com.b");
  EXPECT_TRUE(groups[1].muted);
  EXPECT_EQ(groups[1].rows[0].positive, std::nullopt);
  EXPECT_EQ(groups[1].rows[0].negative, "Decline");
  EXPECT_EQ(notification_category_name(groups[1].rows[0].category), "incoming_call");
  EXPECT_EQ(groups[2].app_id, "com.A");
}

TEST(NotificationList, HiddenPreviews) {
  auto list = notification_list_new({true, {}});
  add_notification(list, note(7, "com.a", kAncsFlagPositiveAction));
  // The copy matters: a reference to rows would dangle once the temporary vector of groups is
  // gone.
  const auto rows = notification_groups(list).at(0).rows;
  EXPECT_EQ(rows.at(0), (NotificationRow{7, 4, "", "", "", "20240101T000000", "Accept", std::nullopt, true}));
}

TEST(NotificationList, AddReplaceAndRemove) {
  auto list = notification_list_new({});
  add_notification(list, note(1, "a"));
  add_notification(list, note(2, "b"));
  auto changed = note(1, "a");
  changed.title = "new";
  add_notification(list, changed);
  ASSERT_EQ(list.notifications.size(), 2u);
  // The replacement stays at index 0; an erase and append would have moved it behind notification
  // 2.
  EXPECT_EQ(list.notifications[0].title, "new");
  EXPECT_FALSE(remove_notification(list, 9));
  EXPECT_EQ(list.notifications.size(), 2u);
  EXPECT_TRUE(remove_notification(list, 1));
  ASSERT_EQ(list.notifications.size(), 1u);
  EXPECT_EQ(list.notifications[0].uid, 2u);
}

TEST(NotificationList, CategoryNames) {
  const char* names[] = {"other",  "incoming_call", "missed_call", "voicemail",          "social",
                         "schedule", "email",       "news",        "health_and_fitness", "business_and_finance",
                         "location", "entertainment"};
  for (std::uint8_t i = 0; i < 12; ++i) EXPECT_EQ(notification_category_name(i), names[i]);
  EXPECT_EQ(notification_category_name(12), "other");
}

}  // namespace
}  // namespace velkrin::companion
