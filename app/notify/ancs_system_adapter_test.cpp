// The Bluetooth notification thread that the application's own start runs
// on the system's adapter (the Windows Runtime's Bluetooth classes, faked
// under wine): a scripted iPhone behind the fakes announces a notification,
// the thread asks for its attributes through the adapter's writes, hears
// them through its value events, hands a button's action back, and sees
// the link drop.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "app/notify/notify_page.h"
#include "app/testing/fake_app.h"
#include "app/testing/fake_peripheral.h"
#include "platform/testing/eventually.h"
#include "platform/testing/system_ble_fake.h"

namespace velkrin::app {
namespace {

using platform::testing::eventually;
using testing::FakePhone;
using testing::Packet;

constexpr std::uint8_t kPositive = 1 << 3, kNegative = 1 << 4;

TEST(NotifyOnSystemBluetooth, AnAncsExchangeGoesThroughTheSystemAdapter) {
  auto phone = std::make_shared<FakePhone>();
  phone->app_names["com.apple.MobileSMS"] = "Messages";
  // Longer than one 20-byte value: the answer arrives in several events.
  phone->set_notification(
      7, {"com.apple.MobileSMS", "Dinner?", "", "At eight, at the usual place", "20260102T030405", "Reply", "Clear"});
  // Installed before the start, which asks the system for its paired devices.
  auto fake = platform::testing::fake_system_ble({{"Zo\xC3\xAB's iPhone", phone}});
  testing::FakeShell shell;
  auto rt = testing::start_fake_app(shell);
  const platform::AppHandle app = rt->handle();
  const auto state = app.state<NotifyState>();
  ASSERT_TRUE(state);
  const auto view = [&] { return nlohmann::json::parse(notify_view(app)); };
  const auto rows = [&] {
    const auto v = view();  // held: the loop must not run over a temporary's member
    std::size_t n = 0;
    for (const auto& g : v["groups"]) n += g["rows"].size();
    return n;
  };

  ASSERT_TRUE(eventually([&] {
    return view()["status"] == "connected" && phone->notification_source->subscribed() &&
           phone->data_source->subscribed();
  }));
  // The name came through the system's device list as UTF-16 and back.
  EXPECT_EQ(view()["device"], "Zo\xC3\xAB's iPhone");
  // Value events of both sources and the link's status events.
  EXPECT_EQ(fake->record().value_handlers, 2);
  EXPECT_EQ(fake->record().link_handlers, 1);
  ASSERT_TRUE(phone->announce(0, kPositive | kNegative, 4, 7));
  ASSERT_TRUE(eventually([&] { return rows() == 1 && view()["groups"][0]["app_name"] == "Messages"; }));
  const auto row = view()["groups"][0]["rows"][0];
  EXPECT_EQ(row["uid"], 7);
  EXPECT_EQ(row["title"], "Dinner?");
  EXPECT_EQ(row["message"], "At eight, at the usual place");
  EXPECT_EQ(row["positive"], "Reply");
  // The requests as the phone received them through the adapter's writes.
  const auto writes = phone->control_point_writes();
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[0], (Packet{0, 7, 0, 0, 0, 0, 1, 128, 0, 2, 128, 0, 3, 0, 2, 5, 6, 7}));
  const std::string app_id = "com.apple.MobileSMS";
  Packet app_request{1};
  app_request.insert(app_request.end(), app_id.begin(), app_id.end());
  app_request.insert(app_request.end(), {0, 0});
  EXPECT_EQ(writes[1], app_request);

  // The page's button: the positive action reaches the phone.
  ASSERT_TRUE(send_notify_command(app, AncsPerformAction{7, true}));
  ASSERT_TRUE(eventually([&] {
    const auto w = phone->control_point_writes();
    return !w.empty() && w.back() == Packet({2, 7, 0, 0, 0, 0});
  }));

  // The link's loss arrives as the system's connection-status event, and
  // the session leaves nothing of ours registered with the system's objects.
  phone->drop_link();
  ASSERT_TRUE(eventually([&] { return view()["status"] == "searching" && rows() == 0; }));
  const auto record = fake->record();
  EXPECT_EQ(record.value_handlers, 0);
  EXPECT_EQ(record.link_handlers, 0);
  ASSERT_FALSE(record.pairing_states.empty());
  EXPECT_TRUE(record.pairing_states.front());  // paired devices only
  EXPECT_GE(record.sessions_maintained, 1);

  state->command_sender.set(nullptr);  // the last sender: the thread ends
}

}  // namespace
}  // namespace velkrin::app
