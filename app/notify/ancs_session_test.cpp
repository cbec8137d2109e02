// The Bluetooth notification thread against a scripted phone, in a fake
// application: link status, notifications and app names, toasts, the page's
// commands and a lost link, on a test clock.
#include "app/notify/ancs_session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "app/notify/notify_page.h"
#include "app/testing/fake_app.h"
#include "app/testing/fake_peripheral.h"
#include "companion/settings/settings_file.h"
#include "core/testing/manual_clock.h"
#include "platform/standin/toast_record.h"
#include "platform/testing/eventually.h"

namespace velkrin::app {
namespace {

using testing::FakeAdapter;
using testing::FakePhone;
using testing::Packet;
using testing::PhoneNotification;
using namespace std::chrono_literals;

constexpr std::uint8_t kPositive = 1 << 3, kNegative = 1 << 4, kPreExisting = 1 << 2;

using platform::testing::eventually;

class NotifyLink : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::standin::clear_recorded_toasts();
    rt_ = testing::start_fake_app(shell_);
    app_ = rt_->handle();
    state_ = app_.state<NotifyState>();
    ASSERT_TRUE(state_);
    // Each test starts from the defaults whatever an earlier one saved.
    state_->settings.set({});
  }
  void TearDown() override { stop(); }

  void start() { thread_ = start_notification_thread(app_, adapter_, clock_); }
  void stop() {
    state_->command_sender.set(nullptr);  // the last sender: the thread ends
    if (thread_ && thread_->joinable()) thread_->join();
    thread_.reset();
  }
  std::shared_ptr<FakePhone> paired(std::string name) {
    auto phone = std::make_shared<FakePhone>();
    adapter_->devices.push_back({std::move(name), phone});
    return phone;
  }
  // As eventually, moving the test clock by one session tick each time:
  // the thread looks at commands between events and ticks.
  template <typename P>
  bool ticking(P pred) {
    return eventually([&] {
      clock_.advance(kAncsSessionTick);
      return pred();
    });
  }
  nlohmann::json view() const { return nlohmann::json::parse(notify_view(app_)); }
  bool status_is(std::string_view status) const { return view()["status"] == status; }
  // Connected and listening: the status turns before the subscriptions.
  bool listening(const FakePhone& phone) const {
    return status_is("connected") && phone.notification_source->subscribed();
  }
  std::size_t rows() const {
    std::size_t n = 0;
    const auto v = view();
    for (const auto& g : v["groups"]) n += g["rows"].size();
    return n;
  }
  std::string invoke(const std::string& command, const std::string& args = "{}") {
    const auto answer = rt_->invoke("main", command, args);
    return answer ? answer->json : "";
  }

  testing::FakeShell shell_;
  std::shared_ptr<testing::FakeRuntime> rt_;
  platform::AppHandle app_;
  std::shared_ptr<NotifyState> state_;
  std::shared_ptr<FakeAdapter> adapter_ = std::make_shared<FakeAdapter>();
  velkrin::testing::ManualClock clock_;
  std::optional<std::thread> thread_;
};

TEST_F(NotifyLink, StatusFollowsTheSearchAndRetriesAfterTenSeconds) {
  adapter_->search_error = "the Bluetooth radio is off";
  start();
  ASSERT_TRUE(eventually([&] { return status_is("bluetooth_off"); }));
  EXPECT_TRUE(view()["device"].is_null());
  EXPECT_EQ(adapter_->searches(), 1u);
  clock_.advance(9s);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(adapter_->searches(), 1u);
  // The thread takes its deadline when it starts waiting, which may be after
  // the first move of the clock: keep moving it until the retry.
  ASSERT_TRUE(ticking([&] { return adapter_->searches() == 2; }));
  stop();

  adapter_->search_error.reset();
  start();
  ASSERT_TRUE(eventually([&] { return status_is("no_iphone"); }));
}

TEST_F(NotifyLink, OnlyTheIphoneIsTriedWhenOneIsPaired) {
  auto speaker = paired("Kitchen speaker");
  auto phone = paired("MY IPHONE");
  phone->offers_service = false;  // paired, but notifications not shared yet
  start();
  ASSERT_TRUE(eventually([&] { return status_is("needs_permission"); }));
  EXPECT_EQ(view()["device"], "MY IPHONE");
  EXPECT_EQ(speaker->opens(), 0u);
  // A retry now finds the sharing allowed.
  phone->offers_service = true;
  EXPECT_EQ(invoke("retry_notifications"), "true");
  ASSERT_TRUE(eventually([&] { return status_is("connected"); }));
  EXPECT_EQ(view()["device"], "MY IPHONE");
  EXPECT_EQ(speaker->opens(), 0u);
}

TEST_F(NotifyLink, ASpeakerAloneIsTriedAndARefusedSubscriptionStaysVisible) {
  auto speaker = paired("Speaker");
  speaker->notification_source->subscribe_answer = false;
  start();
  ASSERT_TRUE(eventually([&] { return status_is("needs_permission"); }));
  // The session is torn down but the status does not turn to "searching":
  // the user has to allow the PC on the phone.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(status_is("needs_permission"));
  EXPECT_EQ(view()["device"], "Speaker");
  EXPECT_TRUE(speaker->data_source->subscribed());  // Data Source first
}

// One notification travels the whole way: announced, asked for, answered
// in values of MTU - 3 bytes cut anywhere, listed under the app's name and
// shown as a toast whose texts cannot add XML.
TEST_F(NotifyLink, NotificationsAndAppNamesArriveInPiecesOfAnySize) {
  for (const std::size_t mtu : {23u, 185u}) {
    SCOPED_TRACE(mtu);
    platform::standin::clear_recorded_toasts();
    adapter_->devices.clear();
    auto phone = paired("iPhone");
    phone->mtu = mtu;
    phone->app_names["com.apple.MobileSMS"] = "Messages";
    phone->set_notification(7, {"com.apple.MobileSMS", "<b>&\"'", "", "line1\tx\nline2", "20260102T030405",
                                "Reply", "Dismiss"});
    phone->set_notification(8, {"com.apple.MobileSMS", "old", "", "", "", "", ""});
    start();
    ASSERT_TRUE(eventually([&] { return listening(*phone); }));
    ASSERT_TRUE(phone->announce(0, kPositive | kNegative, 4, 7));
    ASSERT_TRUE(eventually([&] { return rows() == 1 && view()["groups"][0]["app_name"] == "Messages"; }));
    ASSERT_TRUE(phone->announce(0, kPreExisting, 0, 8));
    ASSERT_TRUE(eventually([&] { return rows() == 2; }));

    const auto writes = phone->control_point_writes();
    ASSERT_GE(writes.size(), 2u);
    EXPECT_EQ(writes[0], (Packet{0, 7, 0, 0, 0, 0, 1, 128, 0, 2, 128, 0, 3, 0, 2, 5, 6, 7}));
    const std::string app = "com.apple.MobileSMS";
    Packet app_request{1};
    app_request.insert(app_request.end(), app.begin(), app.end());
    app_request.insert(app_request.end(), {0, 0});
    EXPECT_EQ(writes[1], app_request);

    const auto row = view()["groups"][0]["rows"][1];
    EXPECT_EQ(row["uid"], 7);
    EXPECT_EQ(row["title"], "<b>&\"'");
    EXPECT_EQ(row["message"], "line1\tx\nline2");
    EXPECT_EQ(row["category"], "social");
    EXPECT_EQ(row["positive"], "Reply");

    // Only the first one toasts (the second is pre-existing).
    const auto toasts = platform::standin::recorded_toasts();
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].app_id, "app.velkrin.companion");
    EXPECT_EQ(toasts[0].tag, "7");
    // The toast was made before the app's name arrived: the derived name.
    EXPECT_EQ(toasts[0].xml,
              "<toast launch=\"action=open&amp;uid=7\"><visual><binding template=\"ToastGeneric\">"
              "<text>&lt;b&gt;&amp;&quot;&apos;</text><text>line1x\nline2</text>"
              "<text placement=\"attribution\">MobileSMS \u00B7 iPhone</text></binding></visual>"
              "<actions><action content=\"Reply\" arguments=\"action=positive&amp;uid=7\"/>"
              "<action content=\"Dismiss\" arguments=\"action=negative&amp;uid=7\"/></actions></toast>");
    stop();
  }
}

TEST_F(NotifyLink, AddedThenModifiedWhileQueuedIsAskedForOnce) {
  auto phone = paired("iPhone");
  phone->set_notification(1, {"a.b", "one", "", "", "", "", ""});
  phone->set_notification(2, {"a.b", "two", "", "", "", "", ""});
  phone->set_answering(false);
  start();
  ASSERT_TRUE(eventually([&] { return listening(*phone); }));
  phone->announce(0, 0, 4, 1);  // in flight, unanswered
  ASSERT_TRUE(eventually([&] { return phone->control_point_writes().size() == 1; }));
  phone->announce(0, 0, 4, 2);
  phone->announce(1, kNegative, 1, 2);  // Modified while 2 waits in the queue
  phone->set_answering(true);
  // 1 times out after 5 s; 2 goes next and is answered.
  ASSERT_TRUE(ticking([&] { return rows() == 1; }));
  std::size_t asked_for_2 = 0;
  for (const auto& w : phone->control_point_writes()) asked_for_2 += w.size() == 18 && w[1] == 2;
  EXPECT_EQ(asked_for_2, 1u);
  const auto row = view()["groups"][0]["rows"][0];
  EXPECT_EQ(row["uid"], 2);
  EXPECT_EQ(row["category"], "incoming_call");  // the Modified event's
  // It counts as new: a toast, and a call's.
  const auto toasts = platform::standin::recorded_toasts();
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_TRUE(toasts[0].xml.starts_with("<toast scenario=\"incomingCall\" launch=\"action=open&amp;uid=2\">"));
}

TEST_F(NotifyLink, ThePagesCommandsReachThePhone) {
  auto phone = paired("iPhone");
  for (std::uint32_t uid : {1u, 2u, 3u}) phone->set_notification(uid, {"a.b", "t", "", "", "", "", "Clear"});
  start();
  ASSERT_TRUE(eventually([&] { return listening(*phone); }));
  phone->announce(0, kNegative, 0, 1);
  phone->announce(0, kNegative, 0, 2);
  phone->announce(0, 0, 0, 3);
  ASSERT_TRUE(eventually([&] { return rows() == 3; }));
  const auto before = phone->control_point_writes().size();

  EXPECT_EQ(invoke("notification_action", R"({"uid":1,"positive":true})"), "true");  // handed over...
  EXPECT_EQ(invoke("notification_action", R"({"uid":1,"positive":false})"), "true");
  ASSERT_TRUE(ticking([&] { return rows() == 2; }));
  auto writes = phone->control_point_writes();
  ASSERT_EQ(writes.size(), before + 1);  // ...but only the offered action is written
  EXPECT_EQ(writes.back(), (Packet{2, 1, 0, 0, 0, 1}));

  EXPECT_EQ(invoke("clear_notifications"), "true");
  ASSERT_TRUE(ticking([&] { return rows() == 1; }));
  writes = phone->control_point_writes();
  EXPECT_EQ(writes.back(), (Packet{2, 2, 0, 0, 0, 1}));
  EXPECT_EQ(view()["groups"][0]["rows"][0]["uid"], 3);
}

TEST_F(NotifyLink, ALostLinkEmptiesTheListKeepsMutedAppsAndReconnects) {
  state_->settings.set({true, true, false, {"com.muted"}});
  auto phone = paired("iPhone");
  phone->set_notification(4, {"com.x", "t", "", "", "", "", ""});
  start();
  ASSERT_TRUE(eventually([&] { return listening(*phone); }));
  phone->announce(0, 0, 0, 4);
  ASSERT_TRUE(eventually([&] { return rows() == 1; }));
  phone->drop_link();
  ASSERT_TRUE(eventually([&] { return status_is("searching") && rows() == 0; }));
  const auto apps = view()["apps"];
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0]["app_id"], "com.muted");
  EXPECT_EQ(apps[0]["muted"], true);
  EXPECT_EQ(phone->opens(), 1u);
  ASSERT_TRUE(ticking([&] { return phone->opens() == 2 && status_is("connected"); }));
}

TEST_F(NotifyLink, SettingsAreSavedSentAndEmittedWithOrWithoutTheThread) {
  const auto path = testing::private_home() / "notify-test" / "notify.json";
  std::filesystem::remove_all(path.parent_path());
  state_->settings_path.set(path);
  // No thread: the commands that need it answer false; settings still save.
  EXPECT_EQ(invoke("notification_action", R"({"uid":1,"positive":true})"), "false");
  EXPECT_EQ(invoke("clear_notifications"), "false");
  EXPECT_EQ(invoke("retry_notifications"), "false");
  EXPECT_EQ(invoke("mute_app", R"({"appId":"z.app","muted":true})"), "null");
  EXPECT_EQ(invoke("mute_app", R"({"appId":"a.app","muted":true})"), "null");
  EXPECT_EQ(invoke("mute_app", R"({"appId":"a.app","muted":true})"), "null");  // already muted: unchanged
  EXPECT_EQ(companion::read_text_file(path).value_or(""),
            "{\n  \"enabled\": true,\n  \"toasts\": true,\n  \"hide_previews\": false,\n  \"muted_apps\": [\n"
            "    \"a.app\",\n    \"z.app\"\n  ]\n}");
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
  EXPECT_EQ(companion::read_notify_settings(path).muted_apps, (std::set<std::string>{"a.app", "z.app"}));
  const auto events = rt_->emitted_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "velkrin://notifications");
  EXPECT_EQ(nlohmann::json::parse(events.back().payload_json)["settings"]["muted_apps"].size(), 2u);

  // With the thread, a settings change made while the phone is away is in
  // force for the next session: hidden previews.
  auto phone = paired("iPhone");
  phone->set_notification(5, {"a.b", "secret", "", "body", "", "", ""});
  phone->offers_service = false;
  start();
  ASSERT_TRUE(eventually([&] { return status_is("needs_permission"); }));
  EXPECT_EQ(invoke("set_notify_settings",
                   R"({"settings":{"enabled":true,"toasts":true,"hide_previews":true,"muted_apps":[]}})"),
            "null");
  phone->offers_service = true;
  invoke("retry_notifications");
  ASSERT_TRUE(eventually([&] { return listening(*phone); }));
  phone->announce(0, 0, 0, 5);
  ASSERT_TRUE(eventually([&] { return rows() == 1; }));
  const auto row = view()["groups"][0]["rows"][0];
  EXPECT_EQ(row["hidden"], true);
  EXPECT_EQ(row["title"], "");
  const auto toasts = platform::standin::recorded_toasts();
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_NE(toasts[0].xml.find("<text>b</text><text>New notification</text>"), std::string::npos) << toasts[0].xml;
}

TEST(NotifyPage, ToastActivationArguments) {
  struct Case {
    const char* args;
    bool open_window;
    std::uint32_t uid;
    bool positive;
  };
  const Case cases[] = {
      {"action=positive&uid=4294967295", false, 4294967295u, true},
      {"uid=+12&action=negative", false, 12, false},
      {"action=positive&uid=4294967296", true, 0, false},
      {"action=negative", true, 0, false},
      {"action=positive&uid=-1", true, 0, false},
      {"action=open&uid=3", true, 0, false},
      {"", true, 0, false},
      {"action=positive&uid=5&uid=x", false, 5, true},  // the first uid piece counts
  };
  for (const auto& c : cases) {
    const auto a = parse_toast_activation(c.args);
    EXPECT_EQ(a.open_window, c.open_window) << c.args;
    if (!c.open_window) {
      EXPECT_EQ(a.uid, c.uid) << c.args;
      EXPECT_EQ(a.positive, c.positive) << c.args;
    }
  }
}

TEST(NotifyPage, XmlEscapeDropsControlsAndEscapesMarkup) {
  EXPECT_EQ(xml_escape("a\tb\rc\nd\x01\x7F"), "abc\nd");
  EXPECT_EQ(xml_escape("\xC2\x85x\xC2\xA0"), "x\xC2\xA0");  // U+0085 dropped, U+00A0 kept
  EXPECT_EQ(xml_escape("<b>\"&'"), "&lt;b&gt;&quot;&amp;&apos;");
  NotifyToast only_negative{"App", "T", "B", std::nullopt, "No", 9, false};
  const std::string xml = notification_toast_xml(only_negative);
  EXPECT_NE(xml.find("<actions><action content=\"No\" arguments=\"action=negative&amp;uid=9\"/></actions>"),
            std::string::npos);
  NotifyToast none{"App", "T", "B", std::nullopt, std::nullopt, 9, false};
  EXPECT_EQ(notification_toast_xml(none).find("<actions>"), std::string::npos);
}

TEST(NotifyPage, WithoutBluetoothTheStatusStaysUnsupported) {
  testing::FakeShell shell;
  auto rt = testing::start_fake_app(shell);
  const auto view = nlohmann::json::parse(rt->invoke("main", "notifications")->json);
  EXPECT_EQ(view["status"], "unsupported");
  EXPECT_TRUE(view["device"].is_null());
  EXPECT_EQ(rt->invoke("main", "notification_action", R"({"uid":1,"positive":true})")->json, "false");
}

}  // namespace
}  // namespace velkrin::app
