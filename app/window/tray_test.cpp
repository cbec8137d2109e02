/*
 * Tests the tray's status and menu against a fake shell and a test host. The status tests fill the
 * host's live, paired and nearby tables, put the host in the application's slot where they need
 * one, run or request an update, and read back the menu entry, the tooltip and the emitted events.
 * The menu tests start the fake application, choose entries or click the icon, and look at the
 * window and the events. Work posted to the main thread runs only when a test drains it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "app/bridge/bridge_hooks.h"
#include "app/bridge/host_event_bridge.h"
#include "app/state/app_state.h"
#include "app/testing/fake_app.h"
#include "app/testing/test_host.h"
#include "app/window/tray_menu.h"
#include "app/window/tray_status.h"
#include "host/service/host.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeRuntime;
using testing::FakeShell;
using testing::start_fake_app;

// A session to put in the live table; link is the kind of connection as text, such as "usb" or
// "wifi".
struct Live {
  std::string id, name, link;
};
// A device for the trust store. A revoked one stays in the list, so the code under test has to
// skip it by its flag.
struct Paired {
  std::string id, name;
  bool revoked = false;
};
struct Seen {
  std::string id;
  // Subtracted from the instant given to fill: 44s puts the sighting 44 seconds back, -5s puts it
  // 5 seconds ahead.
  std::chrono::seconds ago;  // negative: stamped in the future
};

// Adds the session through the shared helper, then sets its link kind. Here link_mutex is taken
// while live_mutex is held, so code running beside it must not take the two in the opposite order.
void add_live_with_link(host::Host& host, const Live& l) {
  testing::add_live(host, l.id, l.name);
  std::lock_guard lock(host.tables.live_mutex);
  auto& live = host.tables.live[l.id];
  std::lock_guard link_lock(live->link_mutex);
  live->link_kind = l.link;
}

// Puts a whole scene into the host's tables. All sightings are stamped relative to the one instant
// now, so their ages do not depend on how long the filling takes.
void fill(host::Host& host, const std::vector<Live>& live, const std::vector<Paired>& paired,
          const std::vector<Seen>& seen, std::chrono::steady_clock::time_point now) {
  for (const auto& p : paired) {
    testing::add_paired(host, p.id, p.name);
    std::lock_guard lock(host.trust_store()->mutex);
    // Relies on add_paired having appended the device, so that the last one in the list is the one
    // just added.
    host.trust_store()->store.devices.back().revoked = p.revoked;
  }
  for (const auto& l : live) add_live_with_link(host, l);
  std::lock_guard lock(host.tables.nearby_mutex);
  for (const auto& s : seen) host.tables.nearby[s.id] = {"seen " + s.id, now - s.ago};
}

// Copies the events of one name in the order they were emitted, which leaves out whatever else the
// application sent.
std::vector<testing::EmittedEvent> events_named(const FakeRuntime& rt, std::string_view name) {
  std::vector<testing::EmittedEvent> out;
  for (const auto& e : rt.emitted_events()) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

// The two placeholder texts tell a missing menu from a missing entry when an expectation fails.
std::string status_entry_text(const FakeRuntime& rt) {
  const auto menu = rt.menu_model("tray");
  if (!menu) return "<no menu>";
  for (const auto& e : menu->entries) {
    if (e.id == "status") return e.text;
  }
  return "<no status entry>";
}

// Runs each scene through a complete update and checks that the menu entry, the tooltip and the
// event agree. The ages 44 s and 46 s lie either side of the 45 s window; the update reads the
// clock again after fill, so the 44 s case has just under a second to spare.
TEST(TrayStatus, FollowsConnectedNearbyAndOff) {
  struct Case {
    const char* name;
    // When false, the host is made but not put in the application's slot, so the update finds none
    // running.
    bool host = true;
    std::vector<Live> live;
    std::vector<Paired> paired;
    std::vector<Seen> seen;
    std::string line, key;
  };
  const Case cases[] = {
      {"before the host runs", false, {}, {}, {}, "Not connected", "off"},
      {"nobody around", true, {}, {{"P1", "Ann"}}, {}, "Not connected", "off"},
      {"a paired phone seen 44 s ago", true, {}, {{"P1", "Ann"}}, {{"P1", 44s}}, "iPhone nearby", "nearby"},
      {"a paired phone seen 46 s ago", true, {}, {{"P1", "Ann"}}, {{"P1", 46s}}, "Not connected", "off"},
      {"a sighting stamped in the future", true, {}, {{"P1", "Ann"}}, {{"P1", -5s}}, "iPhone nearby", "nearby"},
      {"a revoked phone seen just now", true, {}, {{"P1", "Ann", true}}, {{"P1", 1s}}, "Not connected", "off"},
      {"an unpaired phone seen just now", true, {}, {{"P1", "Ann"}}, {{"P9", 1s}}, "Not connected", "off"},
      {"one phone over USB while another is nearby",
       true,
       {{"P1", "Ann", "usb"}},
       {{"P1", "Ann"}, {"P2", "Bob"}},
       {{"P2", 1s}},
       "Connected to Ann \u00b7 USB",
       "connected"},
      {"one phone over Wi-Fi", true, {{"P2", "Bob", "wifi"}}, {}, {}, "Connected to Bob", "connected"},
      {"two phones", true, {{"P1", "Ann", "wifi"}, {"P2", "Bob", "usb"}}, {}, {}, "Connected to 2 iPhones",
       "connected"},
  };
  for (const auto& c : cases) {
    // The application and the host are new for each case, so no table entry or event carries over
    // from the one before.
    SCOPED_TRACE(c.name);
    FakeShell shell;
    auto rt = start_fake_app(shell);
    platform::testing::TempDir dir("velkrin_tray");
    auto host = testing::make_test_host(dir.path());
    ASSERT_TRUE(host);
    fill(*host, c.live, c.paired, c.seen, std::chrono::steady_clock::now());
    // The slot is set after the tables are filled, so the update below sees the whole scene.
    if (c.host) rt->handle().state<AppState>()->host_slot.set(host);

    update_tray_status(rt->handle());

    EXPECT_EQ(status_entry_text(*rt), c.line);
    ASSERT_TRUE(rt->tray_model("velkrin"));
    EXPECT_EQ(rt->tray_model("velkrin")->config.tooltip, "Velkrin \u00b7 " + c.line);
    const auto events = events_named(*rt, "velkrin://tray-status");
    // One update emits one event, and starting the application must not have emitted any under
    // this name.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].target);
    EXPECT_EQ(nlohmann::json::parse(events[0].payload_json), (nlohmann::json{{"line", c.line}, {"key", c.key}}));
  }
}

// Byte order puts "B" (0x42) before "a" (0x61) and "b" (0x62). Of the two phones named "b", D1
// precedes D3 in the table although D3 was added first, so "usb" comes before "wifi".
TEST(TrayStatus, ConnectedPhonesAreSortedByNameBytesKeepingTableOrderForEqualNames) {
  platform::testing::TempDir dir("velkrin_tray");
  auto host = testing::make_test_host(dir.path());
  ASSERT_TRUE(host);
  // The table is ordered by device id: D1, D2, D3, D4.
  fill(*host, {{"D3", "b", "wifi"}, {"D1", "b", "usb"}, {"D2", "a", "hotspot"}, {"D4", "B", "ethernet"}}, {}, {},
       std::chrono::steady_clock::now());
  const auto state = tray_state_of(host.get(), std::chrono::steady_clock::now());
  EXPECT_EQ(state.key(), "connected");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& p : state.link.connected) got.emplace_back(p.name, p.link);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"B", "ethernet"}, {"a", "hotspot"}, {"b", "usb"}, {"b", "wifi"}}));
}

// Checks the limit from both sides, in one-byte and two-byte characters. With 110 umlauts the
// tooltip is 231 bytes long but only 120 characters, so a limit counted in bytes would wrongly cut
// it.
TEST(TrayStatus, TooltipsLongerThan120CharactersAreCut) {
  // "Velkrin · " is 10 characters; the status fills the rest.
  const std::string ell = "\u2026";
  struct Case {
    std::string status;
    std::string tooltip;
  };
  const std::string e110(110, 'e'), e111(111, 'e'), e109(109, 'e');
  std::string umlauts110;
  for (int i = 0; i < 110; ++i) umlauts110 += "\u00fc";
  std::string umlauts109;
  for (int i = 0; i < 109; ++i) umlauts109 += "\u00fc";
  const Case cases[] = {
      {e110, "Velkrin \u00b7 " + e110},                           // exactly 120: whole
      {e111, "Velkrin \u00b7 " + e109 + ell},                     // 121: 119 and the ellipsis
      {umlauts110, "Velkrin \u00b7 " + umlauts110},              // counted in characters, not bytes
      {umlauts110 + "x", "Velkrin \u00b7 " + umlauts109 + ell},  // a cut never splits a character
      {"", "Velkrin \u00b7 "},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_tooltip(c.status), c.tooltip) << c.status.size();
}

TEST(TrayStatus, AHostThreadNeverWaitsForTheMainThread) {
  // A nearby phone reported on a host thread: the bridge hands the tray work
  // to the main thread and returns, even while the main thread is busy (here
  // it is this test, which is not draining).
  FakeShell shell;
  auto rt = start_fake_app(shell);
  platform::testing::TempDir dir("velkrin_tray");
  auto host = testing::make_test_host(dir.path());
  ASSERT_TRUE(host);
  fill(*host, {}, {{"P1", "Ann"}}, {{"P1", 1s}}, std::chrono::steady_clock::now());
  rt->handle().state<AppState>()->host_slot.set(host);

  // Stands for a lock that a host thread may hold while it reports an event.
  std::mutex held_by_host_thread;
  std::thread host_thread([&] {
    std::lock_guard lock(held_by_host_thread);
    bridge_host_event(rt->handle(), host::events::Nearby{"P1", "Ann"});
  });
  // The main thread is blocked here without draining, so a bridge that waited for it would hang
  // the test at this point.
  host_thread.join();
  {
    std::lock_guard lock(held_by_host_thread);  // released: the event did not wait
  }
  EXPECT_TRUE(events_named(*rt, "velkrin://tray-status").empty()) << "done on the main thread, not the host's";
  // Runs the posted update on this thread, which plays the main one. It takes the state from the
  // tables fill has written, where the sighting is only just over a second old.
  rt->drain();
  const auto events = events_named(*rt, "velkrin://tray-status");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(events[0].payload_json)["key"], "nearby");
  EXPECT_EQ(status_entry_text(*rt), "iPhone nearby");
}

// No host is put in the slot, so the menu and the tooltip must show the texts set-up gives them.
TEST(TrayMenu, SetUpBuildsTheMenuAndTheIcon) {
  FakeShell shell;
  auto rt = start_fake_app(shell);
  const auto menu = rt->menu_model("tray");
  ASSERT_TRUE(menu);
  std::vector<std::string> ids;
  for (const auto& e : menu->entries) {
    // Separators are left out, so this fixes the order of the entries but not where the groups
    // divide.
    if (!e.separator) ids.push_back(e.id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"status", "open", "send_clipboard", "pair", "capture_photo", "capture_scan",
                                           "logs", "about", "quit"}));
  EXPECT_EQ(menu->entries.front().text, "Not connected");
  EXPECT_FALSE(menu->entries.front().enabled);
  for (const auto& e : menu->entries) {
    if (e.id == "send_clipboard") {
      EXPECT_EQ(e.accelerator, "Ctrl+Shift+V");
    }
    if (!e.separator) {
      // Catches an entry built without any label.
      EXPECT_FALSE(e.text.empty()) << e.id;
    }
  }
  const auto tray = rt->tray_model("velkrin");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->config.tooltip, "Velkrin \u00b7 Not connected");
  EXPECT_EQ(tray->config.menu_id, "tray");
  // A left click has to stay free for showing the main window, so it must not open the menu.
  EXPECT_FALSE(tray->config.menu_on_left_click);
}

// Sends each choice through the shell's own menu and click paths, so the test also covers the
// connection of the handlers at set-up.
TEST(TrayMenu, EntriesAndClicksByTheirIds) {
  struct Case {
    std::string entry;  // empty: a click on the icon instead
    // The entry cases pass {} here, which gives the enumeration's zero value and not this default;
    // they never use the button.
    platform::MouseButton button = platform::MouseButton::left;
    bool shown;
    std::optional<std::string> event;
  };
  const Case cases[] = {
      {"open", {}, true, std::nullopt},
      {"pair", {}, true, "velkrin://pair-requested"},
      {"about", {}, true, "velkrin://about-requested"},
      {"status", {}, false, std::nullopt},
      {"no-such-entry", {}, false, std::nullopt},
      {"", platform::MouseButton::left, true, std::nullopt},
      {"", platform::MouseButton::right, false, std::nullopt},
      {"", platform::MouseButton::middle, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.empty() ? "click" : c.entry);
    FakeShell shell;
    auto rt = start_fake_app(shell);
    // Hides the main window first. Were it still visible, the cases expecting it to be shown would
    // pass without the handler doing anything.
    rt->close_requested("main");
    ASSERT_FALSE(rt->window_model("main")->visible);
    // Events from before the choice are skipped by their count, so that only what the choice
    // itself emits is compared.
    const auto before = rt->emitted_events().size();
    if (c.entry.empty()) rt->click_tray("velkrin", c.button);
    else rt->choose_menu("velkrin", c.entry);
    EXPECT_EQ(rt->window_model("main")->visible, c.shown);
    // Showing must also give the window the focus; an ignored entry or button must do neither.
    EXPECT_EQ(rt->window_model("main")->focused, c.shown);
    const auto events = rt->emitted_events();
    std::vector<std::pair<std::string, std::string>> added;
    for (std::size_t i = before; i < events.size(); ++i) added.emplace_back(events[i].name, events[i].payload_json);
    if (c.event) {
      EXPECT_EQ(added, (std::vector<std::pair<std::string, std::string>>{{*c.event, "null"}}));
    } else {
      // Only "pair" and "about" send an event; "open" shows the window without one.
      EXPECT_TRUE(added.empty());
    }
  }
}

TEST(TrayMenu, LogsOpensTheLogsFolder) {
  FakeShell shell;
  auto rt = start_fake_app(shell);
  const auto app = rt->handle();
  std::vector<std::filesystem::path> opened;
  // Replaces the hook with one that records the path, so the test opens no real folder.
  app.state<BridgeHooks>()->open_in_explorer = [&](const std::filesystem::path& p) -> std::expected<void, std::string> {
    opened.push_back(p);
    return {};
  };
  const auto logs = app.state<AppState>()->log_dir.get();
  // An empty path would make the comparison below pass without proving that the right folder was
  // used.
  ASSERT_FALSE(logs.empty());
  rt->choose_menu("velkrin", "logs");
  // The whole list is compared, so a second call would fail as well as a wrong path.
  EXPECT_EQ(opened, std::vector<std::filesystem::path>{logs});
}

}  // namespace
}  // namespace velkrin::app
