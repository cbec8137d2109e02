/*
 * Checks the notification records without Bluetooth. A Session stands in for the link: its control
 * point records each command and fails for the UIDs in refuse. Tests feed it either finished
 * notifications through deliver or raw announcements through on_notification_source, then compare
 * the returned updates, the written bytes and the remaining list. Time is fixed at 0, so no result
 * depends on a clock.
 */
#include "app/notify/notify_records.h"

#include <gtest/gtest.h>

namespace velkrin::app {
namespace {

using companion::AncsNotification;
using companion::kAncsFlagNegativeAction;
using companion::kAncsFlagPositiveAction;
using companion::kAncsFlagPreExisting;
using companion::kAncsFlagSilent;

struct Session {
  std::vector<Bytes> writes;
  std::set<std::uint32_t> refuse;  // writes naming these UIDs fail
  AncsSessionState state;

  explicit Session(companion::NotifySettings settings = {}) {
    // Records the command before deciding, so refused writes show up in writes too. The lambda
    // holds this, so a Session must stay where it was built.
    state = ancs_session_state_new(std::move(settings), [this](const Bytes& b) {
      writes.push_back(b);
      // Bytes 1 to 4 hold the UID, low byte first, in both the attribute request and the action
      // command. Shorter commands count as UID 0.
      const std::uint32_t uid = b.size() >= 5 ? (b[1] | b[2] << 8 | b[3] << 16 | static_cast<std::uint32_t>(b[4]) << 24) : 0;
      return !refuse.contains(uid);
    });
  }
  // Skips the request exchange and hands over one finished notification.
  NotifyUpdates deliver(AncsNotification n) { return apply_ancs_output(state, {std::move(n)}, 0); }
};

// Sets both labels whatever the flags, so that the flags decide which actions are offered.
AncsNotification note(std::uint32_t uid, std::string app, std::uint8_t flags = 0) {
  AncsNotification n;
  n.uid = uid;
  n.app_id = std::move(app);
  n.title = "t" + std::to_string(uid);
  n.message = "m";
  n.event_flags = flags;
  n.positive_action = "Answer";
  n.negative_action = "Decline";
  return n;
}

// An announcement of eight bytes with the UID in the last four, low byte first: UID 1 ends in 1,
// 0, 0, 0.
Bytes packet(std::uint8_t event, std::uint8_t flags, std::uint8_t category, std::uint32_t uid) {
  return {event, flags, category, 1, static_cast<std::uint8_t>(uid), static_cast<std::uint8_t>(uid >> 8),
          static_cast<std::uint8_t>(uid >> 16), static_cast<std::uint8_t>(uid >> 24)};
}

std::size_t toasts_in(const NotifyUpdates& u) {
  return static_cast<std::size_t>(
      std::count_if(u.begin(), u.end(), [](const NotifyUpdate& x) { return std::holds_alternative<NotifyToast>(x); }));
}

TEST(NotifyRecords, ToastTexts) {
  struct Case {
    const char* what;
    bool hide;
    std::string title, subtitle, message;
    std::uint8_t flags, category;
    NotifyToast want;
  };
  // The last two values of want are the UID and is_call; category 1 makes a call, 0, 2 and 4 do
  // not. The notes carry both labels, so a label absent from want means that its flag was not set.
  const Case cases[] = {
      {"title and both body parts", false, "Hi", "Sub", "Msg", 0, 4, {"Mail", "Hi", "Sub\nMsg", {}, {}, 7, false}},
      {"empty title shows the app", false, "", "", "Msg", 0, 0, {"Mail", "Mail", "Msg", {}, {}, 7, false}},
      {"subtitle only", false, "T", "Sub", "", 0, 0, {"Mail", "T", "Sub", {}, {}, 7, false}},
      {"previews hidden", true, "Secret", "", "Body", 0, 0, {"Mail", "Mail", "New notification", {}, {}, 7, false}},
      {"labels only with their flags", false, "T", "", "", kAncsFlagNegativeAction, 1,
       {"Mail", "T", "", {}, "Decline", 7, true}},
      {"both labels", false, "T", "", "", kAncsFlagPositiveAction | kAncsFlagNegativeAction, 2,
       {"Mail", "T", "", "Answer", "Decline", 7, false}},
  };
  for (const auto& c : cases) {
    // The settings are enabled, toasts, hide_previews and the muted apps, in that order.
    Session s(companion::NotifySettings{true, true, c.hide, {}});
    companion::learn_app_name(s.state.list, "com.mail", "Mail");
    AncsNotification n = note(7, "com.mail", c.flags);
    n.title = c.title;
    n.subtitle = c.subtitle;
    n.message = c.message;
    n.category_id = c.category;
    EXPECT_EQ(notification_toast(s.state, n), c.want) << c.what;
  }
}

TEST(NotifyRecords, WhichNotificationsToast) {
  Session s(companion::NotifySettings{true, true, false, {"com.muted"}});
  // UID 1 is the plain case that toasts; each of the next four differs from it in one thing that
  // holds the toast back.
  EXPECT_EQ(toasts_in(s.deliver(note(1, "com.a"))), 1u);
  EXPECT_EQ(toasts_in(s.deliver(note(2, "com.a", kAncsFlagPreExisting))), 0u);
  EXPECT_EQ(toasts_in(s.deliver(note(3, "com.a", kAncsFlagSilent))), 0u);
  EXPECT_EQ(toasts_in(s.deliver(note(4, "com.muted"))), 0u);
  auto modified = note(5, "com.a");
  modified.modified = true;
  EXPECT_EQ(toasts_in(s.deliver(modified)), 0u);
  // A second delivery of a listed UID replaces it without a toast, at the front.
  const auto again = s.deliver(note(1, "com.a"));
  EXPECT_EQ(toasts_in(again), 0u);
  EXPECT_EQ(again, (NotifyUpdates{NotifyRefresh{}}));
  // Five different UIDs were delivered, and the repeat of 1 added no row.
  ASSERT_EQ(s.state.list.notifications.size(), 5u);
  EXPECT_EQ(s.state.list.notifications.front().uid, 1u);
  // Toasts off: listed, not shown.
  set_session_settings(s.state, companion::NotifySettings{true, false, false, {}});
  EXPECT_EQ(toasts_in(s.deliver(note(9, "com.a"))), 0u);
}

TEST(NotifyRecords, TheListKeepsTheNewest500) {
  Session s;
  // Marked pre-existing, so no toasts are built. UID 1 is the oldest and falls off when 501
  // arrives.
  for (std::uint32_t uid = 1; uid <= 501; ++uid) s.deliver(note(uid, "com.a", kAncsFlagPreExisting));
  const auto& list = s.state.list.notifications;
  ASSERT_EQ(list.size(), kMaxListedNotifications);
  EXPECT_EQ(list.front().uid, 501u);
  EXPECT_EQ(list.back().uid, 2u);
}

TEST(NotifyRecords, ActionsWriteOnlyWhatTheNotificationOffers) {
  Session s;
  // Four different bytes in the UID make a wrong byte order visible in the written command.
  s.deliver(note(0x01020304, "com.a", kAncsFlagNegativeAction));
  s.deliver(note(8, "com.a", kAncsFlagPositiveAction));
  EXPECT_FALSE(perform_notification_action(s.state, 0x01020304, true));  // no PositiveAction
  EXPECT_FALSE(perform_notification_action(s.state, 99, false));         // not listed
  EXPECT_TRUE(s.writes.empty());
  EXPECT_TRUE(perform_notification_action(s.state, 0x01020304, false));
  EXPECT_EQ(s.writes, (std::vector<Bytes>{{0x02, 0x04, 0x03, 0x02, 0x01, 0x01}}));
  ASSERT_EQ(s.state.list.notifications.size(), 1u);  // removed at once
  // The phone's Removed event that follows changes nothing more.
  EXPECT_TRUE(apply_ancs_output(s.state, {companion::AncsRemoved{0x01020304}}, 0).empty());
  // A positive action leaves the row for the phone to remove.
  EXPECT_TRUE(perform_notification_action(s.state, 8, true));
  EXPECT_EQ(s.writes.back(), (Bytes{0x02, 8, 0, 0, 0, 0x00}));
  EXPECT_EQ(s.state.list.notifications.size(), 1u);
}

TEST(NotifyRecords, ClearAllSendsOneNegativeActionPerRowThatOffersOne) {
  Session s;
  s.deliver(note(1, "com.a", kAncsFlagNegativeAction));
  s.deliver(note(2, "com.b", 0));
  s.deliver(note(3, "com.a", kAncsFlagNegativeAction));
  // It has the flag but no label, so dismiss_all_notifications passes over it and the row stays
  // listed.
  auto unlabeled = note(4, "com.b", kAncsFlagNegativeAction);
  unlabeled.negative_action.clear();
  s.deliver(unlabeled);
  s.refuse = {3};  // one failing write does not stop the others
  dismiss_all_notifications(s.state);
  // Within com.a the newer 3 is written before 1. The refused write for 3 is recorded as well, but
  // its row stays.
  ASSERT_EQ(s.writes.size(), 2u);
  EXPECT_EQ(s.writes[0], (Bytes{0x02, 3, 0, 0, 0, 0x01}));
  EXPECT_EQ(s.writes[1], (Bytes{0x02, 1, 0, 0, 0, 0x01}));
  std::vector<std::uint32_t> left;
  for (const auto& n : s.state.list.notifications) left.push_back(n.uid);
  EXPECT_EQ(left, (std::vector<std::uint32_t>{4, 3, 2}));
}

TEST(NotifyRecords, AFailedRequestGivesUpOnlyThatNotification) {
  Session s;
  s.refuse = {1};
  // 1 is requested at once and its write fails: it is given up and 2, queued
  // behind it, is requested in the same run.
  auto first = on_notification_source(s.state, packet(0, 0, 0, 1), 0);
  // A failed write changes nothing in the list, so no update comes back.
  EXPECT_TRUE(first.empty());
  EXPECT_FALSE(s.state.requests.pending.contains(1));
  // With 1 given up, nothing is in flight and 2 is requested within this call. The two recorded
  // writes are the refused one for 1 and this one.
  on_notification_source(s.state, packet(0, 0, 0, 2), 0);
  ASSERT_EQ(s.writes.size(), 2u);
  EXPECT_EQ(s.writes[1], companion::ancs_notification_attributes_command(2));
  ASSERT_TRUE(s.state.requests.in_flight);
}

TEST(NotifyRecords, DisabledIgnoresAnnouncementsAndResetKeepsSettings) {
  Session s(companion::NotifySettings{false, true, false, {"com.m"}});
  EXPECT_TRUE(on_notification_source(s.state, packet(0, 0, 0, 1), 0).empty());
  EXPECT_TRUE(s.writes.empty());
  set_session_settings(s.state, companion::NotifySettings{true, true, false, {"com.m"}});
  // Puts one row in the list, so that the first reset has something to publish and the second has
  // not.
  s.deliver(note(5, "com.a"));
  EXPECT_EQ(reset_ancs_session(s.state), (NotifyUpdates{NotifyRefresh{}}));
  EXPECT_TRUE(s.state.list.notifications.empty());
  EXPECT_TRUE(reset_ancs_session(s.state).empty());  // nothing listed: nothing to publish
  // The muted apps outlast both resets, since a reset clears the requests, the rows and the app
  // names but not the settings.
  EXPECT_EQ(s.state.settings.muted_apps, (std::set<std::string>{"com.m"}));
}

}  // namespace
}  // namespace velkrin::app
