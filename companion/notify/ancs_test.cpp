#include "companion/notify/ancs.h"

#include <gtest/gtest.h>

#include "core/testing/test_util.h"

namespace velkrin::companion {
namespace {

using velkrin::testing::unhex;

// A Notification Source value.
Bytes source(std::uint8_t event, std::uint8_t flags, std::uint8_t category, std::uint32_t uid) {
  return {event, flags, category, 1, static_cast<std::uint8_t>(uid), static_cast<std::uint8_t>(uid >> 8),
          static_cast<std::uint8_t>(uid >> 16), static_cast<std::uint8_t>(uid >> 24)};
}

void tuple(Bytes& b, std::uint8_t id, std::string_view v) {
  b.push_back(id);
  b.push_back(static_cast<std::uint8_t>(v.size()));
  b.push_back(static_cast<std::uint8_t>(v.size() >> 8));
  append(b, as_bytes(v));
}

// A GetNotificationAttributes response carrying the seven attributes asked for.
Bytes notification_response(std::uint32_t uid, std::string_view app, std::string_view title = "T",
                            std::string_view message = "M") {
  Bytes b = {0, static_cast<std::uint8_t>(uid), static_cast<std::uint8_t>(uid >> 8),
             static_cast<std::uint8_t>(uid >> 16), static_cast<std::uint8_t>(uid >> 24)};
  tuple(b, 0, app);
  tuple(b, 1, title);
  tuple(b, 2, "");
  tuple(b, 3, message);
  tuple(b, 5, "20240102T030405");
  tuple(b, 6, "Answer");
  tuple(b, 7, "Clear");
  return b;
}

Bytes app_response(std::string_view app, std::string_view name) {
  Bytes b = {1};
  append(b, as_bytes(app));
  b.push_back(0);
  tuple(b, 0, name);
  return b;
}

AncsOutput write_for(std::uint32_t uid) { return AncsControlPointWrite{ancs_notification_attributes_command(uid)}; }
AncsOutput write_for(std::string_view app) { return AncsControlPointWrite{ancs_app_attributes_command(app)}; }

std::vector<AncsNotification> notifications_in(const AncsOutputs& out) {
  std::vector<AncsNotification> n;
  for (const auto& o : out)
    if (const auto* p = std::get_if<AncsNotification>(&o)) n.push_back(*p);
  return n;
}

TEST(Ancs, CommandBytes) {
  EXPECT_EQ(ancs_notification_attributes_command(0x04030201),
            unhex("00"          // CommandIDGetNotificationAttributes
                  "01020304"    // NotificationUID, little-endian
                  "00"          // AppIdentifier
                  "018000"      // Title, max 128
                  "028000"      // Subtitle, max 128
                  "030002"      // Message, max 512
                  "05" "06" "07"));  // Date, PositiveActionLabel, NegativeActionLabel
  EXPECT_EQ(ancs_app_attributes_command("com.a"),
            unhex("01"            // CommandIDGetAppAttributes
                  "636f6d2e61"    // "com.a"
                  "00"            // NUL terminator
                  "00"));         // AppAttributeIDDisplayName
}

TEST(Ancs, GoldenResponseGivesNotificationThenAppRequest) {
  auto c = ancs_state_new();
  // Added, flags PositiveAction|NegativeAction, category Social (4), count 1, UID 7.
  auto out = ancs_notification_source(c, unhex("00" "18" "04" "01" "07000000"), 1000);
  ASSERT_EQ(out, AncsOutputs{write_for(7)});
  out = ancs_data_source(c,
                         unhex("00" "07000000"          // command 0, UID 7
                               "00" "0300" "612e62"     // AppIdentifier "a.b"
                               "01" "0200" "4869"       // Title "Hi"
                               "02" "0000"              // Subtitle ""
                               "03" "0300" "596f75"     // Message "You"
                               "05" "0f00" "3230323430313032543033303430350a"  // Date, then one extra byte
                               "06" "0100" "4f"         // Positive "O"
                               "07" "0100" "58"),       // Negative "X"
                         1010);
  // The date is 15 bytes, so the byte 0a shifts the rest: mismatch, retried.
  EXPECT_EQ(out, AncsOutputs{write_for(7)});
  out = ancs_data_source(c,
                         unhex("00" "07000000"
                               "00" "0300" "612e62"
                               "01" "0200" "4869"
                               "02" "0000"
                               "03" "0300" "596f75"
                               "05" "0f00" "323032343031303254303330343035"
                               "06" "0100" "4f"
                               "07" "0100" "58"
                               "ffff"),  // trailing bytes are ignored
                         1020);
  AncsNotification want{"a.b", "Hi", "", "You", "20240102T030405", "O", "X", 7, 4, 0x18, false};
  ASSERT_EQ(out, (AncsOutputs{want, write_for("a.b")}));
  // DisplayName "Chat", then a stray byte that is ignored.
  out = ancs_data_source(c, unhex("01" "612e6200" "00" "0400" "43686174" "00"), 1030);
  EXPECT_EQ(out, (AncsOutputs{AncsAppName{"a.b", "Chat"}}));
  EXPECT_FALSE(c.in_flight);
  EXPECT_EQ(c.uid_apps.at(7), "a.b");
}

TEST(Ancs, ResponseSplitOverThreeValues) {
  auto c = ancs_state_new();
  ancs_notification_source(c, source(kAncsEventAdded, 0, 6, 1), 0);
  const Bytes r = notification_response(1, "com.example.mail", "Subject", "Body text");
  const std::size_t a = 3, b = 20;
  EXPECT_TRUE(ancs_data_source(c, ByteView(r).subspan(0, a), 10).empty());
  EXPECT_TRUE(ancs_data_source(c, ByteView(r).subspan(a, b - a), 20).empty());
  const auto out = ancs_data_source(c, ByteView(r).subspan(b), 30);
  const auto n = notifications_in(out);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].app_id, "com.example.mail");
  EXPECT_EQ(n[0].title, "Subject");
  EXPECT_EQ(n[0].message, "Body text");
  EXPECT_EQ(n[0].category_id, 6);
  EXPECT_EQ(out.back(), write_for("com.example.mail"));
}

TEST(Ancs, TimeOutAbandonsAndIssuesTheNext) {
  auto c = ancs_state_new();
  ancs_notification_source(c, source(kAncsEventAdded, 0, 1, 1), 1000);
  EXPECT_TRUE(ancs_notification_source(c, source(kAncsEventAdded, 0, 1, 2), 1001).empty());  // one in flight
  const Bytes r = notification_response(1, "x");
  ancs_data_source(c, ByteView(r).subspan(0, 10), 1500);
  EXPECT_TRUE(ancs_poll(c, 5999).empty());
  EXPECT_TRUE(ancs_poll(c, 500).empty());  // the clock went backwards: not old
  EXPECT_EQ(ancs_poll(c, 6000), AncsOutputs{write_for(2)});
  // The rest of the abandoned response is now read against request 2: wrong UID, so it is retried once.
  EXPECT_EQ(ancs_data_source(c, ByteView(r).subspan(10), 6001), AncsOutputs{write_for(2)});
  // Request 2 completes and asks for the app's name; that request times out with nothing behind it.
  EXPECT_EQ(ancs_data_source(c, notification_response(2, "x"), 6002).back(), write_for("x"));
  EXPECT_TRUE(ancs_poll(c, 20000).empty());
  EXPECT_FALSE(c.in_flight);
}

// Nothing the client keeps grows while the phone stays silent or keeps
// answering badly: an abandoned notification leaves pending and retried.
TEST(Ancs, AbandonedAndGivenUpNotificationsAreForgotten) {
  auto c = ancs_state_new();
  ancs_notification_source(c, source(kAncsEventAdded, 0, 0, 1), 0);
  EXPECT_EQ(ancs_data_source(c, notification_response(99, "x"), 1), AncsOutputs{write_for(1)});  // retried
  ASSERT_TRUE(c.retried.contains(1));
  ancs_poll(c, 1 + kAncsRequestTimeoutMs);
  EXPECT_FALSE(c.pending.contains(1));
  EXPECT_TRUE(c.retried.empty());

}

TEST(Ancs, BadResponseRetriedOnceThenGivenUp) {
  auto c = ancs_state_new();
  ancs_notification_source(c, source(kAncsEventAdded, 0, 0, 5), 0);
  ancs_notification_source(c, source(kAncsEventAdded, 0, 0, 6), 0);
  // A response for another UID: retried at the front of the queue.
  EXPECT_EQ(ancs_data_source(c, notification_response(99, "x"), 1), AncsOutputs{write_for(5)});
  // A response with the wrong attribute order: second failure, UID 5 is given up, UID 6 goes next.
  Bytes bad = {0, 5, 0, 0, 0};
  tuple(bad, 1, "title first");
  EXPECT_EQ(ancs_data_source(c, bad, 2), AncsOutputs{write_for(6)});
  EXPECT_FALSE(c.pending.contains(5));
  // A late good response for 5 now reads as a wrong UID for 6.
  EXPECT_EQ(ancs_data_source(c, notification_response(5, "x"), 3), AncsOutputs{write_for(6)});
  // A wrong command id counts as malformed too.
  Bytes wrong = notification_response(6, "x");
  wrong[0] = 1;
  EXPECT_TRUE(notifications_in(ancs_data_source(c, wrong, 4)).empty());
  EXPECT_FALSE(c.pending.contains(6));
  EXPECT_FALSE(c.in_flight);
}

TEST(Ancs, RemovedBeforeAttributesArrive) {
  auto c = ancs_state_new();
  ancs_notification_source(c, source(kAncsEventAdded, 0, 0, 1), 0);
  ancs_notification_source(c, source(kAncsEventAdded, 0, 0, 2), 0);
  ancs_notification_source(c, source(kAncsEventAdded, 0, 0, 3), 0);
  EXPECT_EQ(ancs_notification_source(c, source(kAncsEventRemoved, 0, 0, 1), 1), AncsOutputs{AncsRemoved{1}});
  EXPECT_EQ(ancs_notification_source(c, source(kAncsEventRemoved, 0, 0, 2), 1), AncsOutputs{AncsRemoved{2}});
  // The in-flight request for 1 completes without output; the queued 2 was dropped, 3 follows.
  const auto out = ancs_data_source(c, notification_response(1, "x"), 2);
  EXPECT_EQ(out, AncsOutputs{write_for(3)});
}

TEST(Ancs, PendingTableKeepsTheNewestAnnouncements) {
  auto c = ancs_state_new();
  constexpr std::uint32_t kExtra = 5;
  const auto last = static_cast<std::uint32_t>(kAncsMaxPending) + kExtra;
  // The phone announces faster than it answers: only UID 1 is ever asked.
  for (std::uint32_t uid = 1; uid <= last; ++uid) ancs_notification_source(c, source(kAncsEventAdded, 0, 0, uid), 0);
  EXPECT_EQ(c.pending.size(), kAncsMaxPending);
  EXPECT_LE(c.queue.size(), kAncsMaxPending);
  for (std::uint32_t uid = 1; uid <= kExtra; ++uid) EXPECT_FALSE(c.pending.contains(uid)) << uid;
  EXPECT_TRUE(c.pending.contains(kExtra + 1));
  EXPECT_TRUE(c.pending.contains(last));
  // A new event for a kept UID takes no room and keeps its place.
  ancs_notification_source(c, source(kAncsEventModified, 0, 0, kExtra + 1), 1);
  EXPECT_EQ(c.pending.size(), kAncsMaxPending);
  ancs_notification_source(c, source(kAncsEventAdded, 0, 0, last + 1), 1);
  EXPECT_FALSE(c.pending.contains(kExtra + 1));
  EXPECT_TRUE(c.pending.contains(kExtra + 2));
  // UID 1 gave way while in flight: its answer shows nothing, the oldest kept UID is asked next.
  EXPECT_EQ(ancs_data_source(c, notification_response(1, ""), 2), AncsOutputs{write_for(kExtra + 2)});
}

TEST(Ancs, AppNamesAskedOnce) {
  auto c = ancs_state_new();
  ancs_notification_source(c, source(kAncsEventAdded, 0, 0, 1), 0);
  ancs_notification_source(c, source(kAncsEventAdded, 0, 0, 2), 0);
  ancs_notification_source(c, source(kAncsEventAdded, 0, 0, 3), 0);
  // The app request jumps ahead of 2 and 3.
  EXPECT_EQ(ancs_data_source(c, notification_response(1, "com.x"), 1).back(), write_for("com.x"));
  // An empty display name: no output, next request.
  EXPECT_EQ(ancs_data_source(c, app_response("com.x", ""), 2), AncsOutputs{write_for(2)});
  // Same app again: not asked again.
  auto out = ancs_data_source(c, notification_response(2, "com.x"), 3);
  EXPECT_EQ(out.back(), write_for(3));
  EXPECT_EQ(notifications_in(out).size(), 1u);
  // Empty app identifier: never asked.
  out = ancs_data_source(c, notification_response(3, ""), 4);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(c.apps_asked, (std::set<std::string>{"com.x"}));
}

TEST(Ancs, AppResponseChecks) {
  auto c = ancs_state_new();
  c.queue.push_back(AncsAppRequest{"com.y"});
  c.queue.push_back(AncsAppRequest{"com.z"});
  EXPECT_EQ(ancs_poll(c, 0), AncsOutputs{write_for("com.y")});
  // Fewer than n + 2 bytes: wait.
  EXPECT_TRUE(ancs_data_source(c, unhex("01636f6d2e"), 1).empty());
  // The header does not name the app: abandoned (apps are not retried).
  EXPECT_EQ(ancs_data_source(c, unhex("7a00000400"), 2), AncsOutputs{write_for("com.z")});
  // Split name, then complete.
  const Bytes r = app_response("com.z", "Zed");
  EXPECT_TRUE(ancs_data_source(c, ByteView(r).subspan(0, 8), 3).empty());
  EXPECT_EQ(ancs_data_source(c, ByteView(r).subspan(8), 4), (AncsOutputs{AncsAppName{"com.z", "Zed"}}));
  EXPECT_EQ(c.app_names.at("com.z"), "Zed");
  // A mismatched attribute id: abandoned.
  c.queue.push_back(AncsAppRequest{"q"});
  ancs_poll(c, 5);
  EXPECT_TRUE(ancs_data_source(c, unhex("71" "00" "010100" "41"), 6).empty());
  EXPECT_FALSE(c.in_flight);
}

TEST(Ancs, NotificationSourceRules) {
  auto c = ancs_state_new();
  EXPECT_TRUE(ancs_data_source(c, notification_response(1, "x"), 0).empty());  // nothing in flight
  EXPECT_TRUE(c.pending.empty());
  EXPECT_TRUE(ancs_notification_source(c, unhex("00000001010000"), 0).empty());    // 7 bytes
  EXPECT_TRUE(ancs_notification_source(c, source(3, 0, 0, 1), 0).empty());        // EventID 3
  EXPECT_TRUE(c.pending.empty());
  // Category 12 is kept as Other; Modified marks the request; a queued UID is not queued twice.
  ancs_notification_source(c, source(kAncsEventAdded, kAncsFlagImportant, 12, 9), 0);
  ancs_notification_source(c, source(kAncsEventAdded, 0, 2, 10), 0);
  ancs_notification_source(c, source(kAncsEventModified, kAncsFlagSilent, 3, 10), 0);
  EXPECT_EQ(c.queue.size(), 1u);
  EXPECT_EQ(c.pending.at(9).category_id, 0);
  auto n = notifications_in(ancs_data_source(c, notification_response(9, ""), 1));
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].category_id, 0);
  EXPECT_EQ(n[0].event_flags, kAncsFlagImportant);
  EXPECT_FALSE(n[0].modified);
  // The Modified event updated the announcement of 10 but its queued request stays unmodified.
  n = notifications_in(ancs_data_source(c, notification_response(10, ""), 2));
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].category_id, 3);
  EXPECT_FALSE(n[0].modified);
  // A Modified event for an idle UID queues a modified request.
  ancs_notification_source(c, source(kAncsEventModified, 0, 3, 10), 3);
  n = notifications_in(ancs_data_source(c, notification_response(10, ""), 4));
  ASSERT_EQ(n.size(), 1u);
  EXPECT_TRUE(n[0].modified);
}

TEST(Ancs, AttributeTuples) {
  using S = AncsTuples::Status;
  const std::uint8_t ids[] = {0, 1};
  EXPECT_EQ(ancs_attribute_tuples(unhex(""), ids).status, S::Incomplete);
  EXPECT_EQ(ancs_attribute_tuples(unhex("0001"), ids).status, S::Incomplete);
  EXPECT_EQ(ancs_attribute_tuples(unhex("000200" "41"), ids).status, S::Incomplete);
  EXPECT_EQ(ancs_attribute_tuples(unhex("000100" "41" "01"), ids).status, S::Incomplete);
  EXPECT_EQ(ancs_attribute_tuples(unhex("000100" "41" "020000"), ids).status, S::Mismatch);
  EXPECT_EQ(ancs_attribute_tuples(unhex("010000" "000000"), ids).status, S::Mismatch);
  const auto t = ancs_attribute_tuples(unhex("000100" "41" "010000" "99"), ids);
  EXPECT_EQ(t.status, S::Complete);
  EXPECT_EQ(t.attributes, (std::vector<AncsAttribute>{{0, {0x41}}, {1, {}}}));
  // A 65535-byte value.
  Bytes big = unhex("00ffff");
  big.resize(3 + 65535, 'a');
  append(big, unhex("010000"));
  EXPECT_EQ(ancs_attribute_tuples(big, ids).attributes.at(0).value.size(), 65535u);
}

TEST(Ancs, TextsFromAttributes) {
  const auto t = ancs_notification_from_attributes(
      {{0, to_bytes("app")}, {1, to_bytes("t\xff")}, {4, to_bytes("99")}, {6, to_bytes("yes")}});
  EXPECT_EQ(t.app_id, "app");
  EXPECT_EQ(t.title, "t\xef\xbf\xbd");
  EXPECT_EQ(t.positive_action, "yes");
  EXPECT_EQ(t.message, "");
  EXPECT_EQ(t.negative_action, "");
}

}  // namespace
}  // namespace velkrin::companion
