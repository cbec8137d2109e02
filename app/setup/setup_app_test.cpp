#include "app/setup/setup_app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "app/browse/shared_folders.h"
#include "app/state/app_state.h"
#include "app/state/notify_state.h"
#include "app/testing/fake_app.h"
#include "companion/catalog/catalog.h"
#include "core/log/log.h"
#include "host/service/server_info.h"
#include "host/service/start_failure.h"
#include "platform/folders.h"
#include "platform/path_text.h"
#include "platform/tcp_socket.h"
#include "platform/testing/environment.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/eventually.h"

namespace velkrin::app {
namespace {

using namespace std::chrono_literals;
using testing::EmittedEvent;
using testing::FakeRuntime;
using testing::FakeShell;
using testing::start_fake_app;

using platform::testing::read_file;
using platform::testing::write_file;

// The application's data folder in the test process's private home.
std::filesystem::path data_dir() {
  (void)testing::private_home();
  return *platform::data_folder();
}

StartupEnvironment with_host() {
  auto env = testing::test_environment();
  env.start_host = true;
  return env;
}

// Waits until an event of that name was emitted; gives all events so far,
// less the Bluetooth status, which follows the system's Bluetooth (none on
// Linux; a Windows without the class tells "off" at start).
std::vector<EmittedEvent> wait_for_event(FakeRuntime& rt, std::string_view name) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto events = rt.emitted_events();
    std::erase_if(events, [](const EmittedEvent& e) { return e.name == "velkrin://notifications"; });
    for (const auto& e : events) {
      if (e.name == name) return events;
    }
    if (std::chrono::steady_clock::now() > deadline) return events;
    std::this_thread::sleep_for(10ms);
  }
}

bool has_event(const std::vector<EmittedEvent>& events, std::string_view name) {
  return std::any_of(events.begin(), events.end(), [&](const EmittedEvent& e) { return e.name == name; });
}

// Each test starts with no state files of its own in the shared home.
class AppSetUp : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    std::error_code ec;
    std::filesystem::remove(data_dir() / "trusted.json", ec);
  }
};

TEST_F(AppSetUp, TheHostListensThenTheServerEventCarriesItsInfo) {
  FakeShell shell;
  auto env = with_host();
  env.log_filter = "info";
  auto rt = start_fake_app(shell, {"velkrin", "--minimized"}, env);
  const auto events = wait_for_event(*rt, "velkrin://server");
  ASSERT_TRUE(has_event(events, "velkrin://server")) << "no server event";
  const auto state = rt->handle().state<AppState>();

  // The listening host event first, then the server event, once the host is
  // stored: a command reacting to the event finds it running.
  std::vector<std::string> order;
  for (const auto& e : events) {
    if (e.name == "velkrin://event")
      order.push_back(nlohmann::json::parse(e.payload_json).value("ev", ""));
    else
      order.push_back(e.name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"listening", "velkrin://server"}));
  ASSERT_TRUE(running_host(*state));
  const auto copy = state->server_info_copy.get();
  ASSERT_TRUE(copy);
  std::string expected;
  host::serialize_server_info(*copy, expected);
  EXPECT_EQ(events.back().payload_json, expected);
  EXPECT_EQ(nlohmann::json::parse(events.front().payload_json)["info"], nlohmann::json::parse(expected));
  EXPECT_EQ(copy->tcp.ip, "127.0.0.1");
  EXPECT_EQ(copy->udp, std::nullopt);
  EXPECT_EQ(copy->data_dir, data_dir());

  // The log: set-up's first event and the host's, in today's file.
  log::flush();
  const auto log_dir = state->log_dir.get();
  EXPECT_EQ(log_dir, *rt->app_log_dir());
  // The writer thread takes the flush in its turn: read until the host's line is there (or a limit).
  const std::string listening = ": velkrin host listening tcp=\"127.0.0.1:" + std::to_string(copy->tcp.port) + "\"";
  std::string text;
  (void)platform::testing::eventually([&] {
    text = read_file(log_dir / log::daily_file_name(std::chrono::system_clock::now()));
    return text.find(listening) != std::string::npos;
  });
  EXPECT_NE(text.find(" INFO velkrin_windows_lib: Velkrin starting version=\"1.0.0\" log_dir=\""), std::string::npos)
      << text;
  EXPECT_NE(text.find(listening), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << "no colour codes";
}

TEST_F(AppSetUp, AFailedStartIsReportedAndNoHostIsStored) {
  // The session port taken by someone else, then trusted.json damaged.
  auto taken = platform::TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  struct Case {
    std::optional<std::uint16_t> port;
    std::string trusted;
    std::string error_start;
  };
  const auto trusted = platform::path_utf8(data_dir() / "trusted.json");
  const Case cases[] = {
      {taken->port(), "", "i/o: " + std::make_error_code(std::errc::address_in_use).message()},
      {0, "{not json", "protocol error MalformedFrame: trust store: "},
  };
  for (const auto& c : cases) {
    if (!c.trusted.empty()) write_file(data_dir() / "trusted.json", c.trusted);
    FakeShell shell;
    auto env = with_host();
    env.loopback_session_port = c.port;
    auto rt = start_fake_app(shell, {"velkrin", "--minimized"}, env);
    const auto events = wait_for_event(*rt, "velkrin://server-error");
    ASSERT_EQ(events.size(), 1u) << c.error_start;
    EXPECT_EQ(events[0].name, "velkrin://server-error");
    const auto failure = nlohmann::json::parse(events[0].payload_json);
    const std::string error = failure["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
    // A damaged trusted.json is named with what to do; a taken port is only its error.
    const bool damaged = !c.trusted.empty();
    EXPECT_EQ(failure["problem"], damaged ? nlohmann::json("trust_damaged") : nlohmann::json(nullptr));
    EXPECT_EQ(failure["file"], damaged ? nlohmann::json(trusted) : nlohmann::json(nullptr));
    EXPECT_EQ(failure["folder"], damaged ? nlohmann::json(platform::path_utf8(data_dir())) : nlohmann::json(nullptr));
    const auto toasts = rt->toasts();
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].title, companion::t("notify.startFailed"));
    EXPECT_EQ(toasts[0].body,
              damaged ? companion::t_with("start.trustDamaged", {{"file", trusted}, {"folder", trusted}}) : error);
    const auto state = rt->handle().state<AppState>();
    EXPECT_FALSE(running_host(*state));
    // A page opened later still learns of it.
    const auto kept = state->start_failure.get();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->text, error);
    const auto env_answer = rt->invoke_waiting("main", "ui_env", "{}");
    ASSERT_TRUE(env_answer);
    EXPECT_EQ(nlohmann::json::parse(env_answer->json)["start_failure"], failure);
    if (damaged) {
      EXPECT_EQ(read_file(data_dir() / "trusted.json"), c.trusted) << "the file is kept";
    }
  }
}

// Without a home the only data folder left would be the shared temporary
// folder, which another local user could have prepared: no start there.
TEST_F(AppSetUp, WithoutAHomeFolderTheHostDoesNotStart) {
  if (!platform::testing::folders_follow_environment()) GTEST_SKIP() << "this system keeps the folders for the login";
  const auto home = testing::private_home();
  namespace pt = platform::testing;
  for (const char* name : {"HOME", "XDG_CONFIG_HOME"}) pt::set_environment_variable(name, std::nullopt);
  {
    FakeShell shell;
    auto rt = start_fake_app(shell, {"velkrin", "--minimized"}, with_host());
    const auto events = wait_for_event(*rt, "velkrin://server-error");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(events[0].payload_json),
              nlohmann::json({{"error", "no home folder"}, {"problem", nullptr}, {"file", nullptr}, {"folder", nullptr}}));
    EXPECT_FALSE(running_host(*rt->handle().state<AppState>()));
    // The shared folders fall back to the user's own temporary folder where
    // the system has one; a temporary folder every user shares is no place.
    const auto browse = with_browse_state(rt->handle(), [](BrowseState* s) {
      return s ? std::optional<std::filesystem::path>(s->settings_path) : std::nullopt;
    });
    const auto fallback = platform::private_temp_folder();
    EXPECT_EQ(browse, fallback ? std::optional(*fallback / "browse-settings.json") : std::nullopt);
  }
  pt::set_environment_variable("HOME", platform::path_utf8(home));
  pt::set_environment_variable("XDG_CONFIG_HOME", platform::path_utf8(home / "config"));
}

TEST_F(AppSetUp, LaunchArgumentsQueueFilesAndDecideTheMainWindow) {
  {
    FakeShell shell;
    auto rt = start_fake_app(shell, {"velkrin", "D:\\a.txt", "--send", "-x", "--foo", "D:\\b.txt"});
    EXPECT_TRUE(rt->window_model("main")->visible);
    const auto state = rt->handle().state<AppState>();
    (void)platform::testing::eventually(
        [&] { return state->outbox_queue.with([](const OutboxQueue& q) { return q.size(); }) >= 3; });
    std::multiset<std::string> queued;
    for (const auto& item : state->outbox_queue.with([](const OutboxQueue& q) { return q.items(); })) {
      ASSERT_TRUE(std::holds_alternative<OutboxFile>(item));
      queued.insert(std::get<OutboxFile>(item).path);
    }
    EXPECT_EQ(queued, (std::multiset<std::string>{"D:\\a.txt", "-x", "D:\\b.txt"}));
  }
  {
    FakeShell shell;
    auto rt = start_fake_app(shell, {"velkrin", "--minimized"});
    EXPECT_FALSE(rt->window_model("main")->visible);
  }
}

TEST_F(AppSetUp, SettingsFilesFillTheSharedStatesAndBadOnesGiveDefaults) {
  const auto config = *platform::config_folder();
  struct Case {
    std::string notify, devices, language;
    companion::NotifySettings settings;
    std::size_t devices_count;
    std::optional<std::string> saved;
  };
  const Case cases[] = {
      {"", "", "", {}, 0, std::nullopt},  // first run: no files at all
      {R"({"toasts":false})",
       R"({"devices":{"A":{"clipboard_read":true}}})",
       R"({"language":"de"})",
       {true, false, false, {}},
       1,
       "de"},
      {"[1", "not json", R"({"language":""})", {}, 0, std::nullopt},
      {"{}", "{}", R"({"language":7})", {}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(config);
    if (!c.notify.empty()) write_file(config / "notify.json", c.notify);
    if (!c.devices.empty()) write_file(config / "device-settings.json", c.devices);
    if (!c.language.empty()) write_file(config / "language.json", c.language);
    FakeShell shell;
    auto rt = start_fake_app(shell);
    const auto notify = rt->handle().state<NotifyState>();
    ASSERT_TRUE(notify);
    EXPECT_EQ(notify->settings.get(), c.settings) << c.notify;
    EXPECT_EQ(notify->settings_path.get(), config / "notify.json");
    // No Bluetooth here: Linux has none, and wine's Windows lacks the class (read as off).
    EXPECT_TRUE(notify->status.get() == NotifyStatus::unsupported || notify->status.get() == NotifyStatus::bluetooth_off)
        << static_cast<int>(notify->status.get());
    EXPECT_EQ(notify->device.get(), std::nullopt);
    EXPECT_TRUE(notify->groups.get().empty());
    EXPECT_TRUE(notify->apps.get().empty());
    const auto state = rt->handle().state<AppState>();
    EXPECT_EQ(state->device_settings.get().devices.size(), c.devices_count) << c.devices;
    EXPECT_EQ(state->device_settings_path.get(), config / "device-settings.json");
    EXPECT_EQ(state->saved_language.get(), c.saved) << c.language;
    // Set-up writes no settings file.
    if (c.notify.empty()) {
      EXPECT_FALSE(std::filesystem::exists(config / "notify.json"));
    }
    if (c.devices == "not json") {
      // Damaged files are set aside, not overwritten later, and the pages
      // are told of them.
      EXPECT_FALSE(std::filesystem::exists(config / "device-settings.json"));
      EXPECT_EQ(read_file(config / "device-settings.json.bad"), "not json");
      EXPECT_EQ(read_file(config / "notify.json.bad"), "[1");
      const auto answer = rt->invoke_waiting("main", "ui_env", "{}");
      ASSERT_TRUE(answer);
      const auto listed = nlohmann::json::parse(answer->json)["damaged_files"];
      for (const char* name : {"device-settings.json", "notify.json"}) {
        const nlohmann::json entry = {{"file", platform::path_utf8(config / name)},
                                      {"aside", platform::path_utf8(config / (std::string(name) + ".bad"))}};
        EXPECT_NE(std::find(listed.begin(), listed.end(), entry), listed.end()) << name << ": " << listed;
      }
    }
  }
  std::filesystem::remove_all(config);
  companion::set_locale("en");
}

}  // namespace
}  // namespace velkrin::app
