#include "app/window/quit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "app/outbox/outbox.h"
#include "app/state/app_state.h"
#include "app/state/stream_state.h"
#include "app/testing/child_log_folder.h"
#include "app/testing/fake_app.h"
#include "app/testing/test_host.h"
#include "app/window/bounded_wait.h"
#include "companion/backup/manifest.h"
#include "core/families/backup_file_id.h"
#include "core/log/log.h"
#include "core/session/session_test_util.h"
#include "core/stream/stream_control.h"
#include "host/backup/backup_service.h"
#include "host/service/host.h"
#include "host/stream/stream_hub.h"
#include "platform/process.h"
#include "platform/path_text.h"
#include "platform/tcp_socket.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/eventually.h"

namespace velkrin::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeRuntime;
using testing::FakeShell;
using testing::start_fake_app;

// Runs the queue until an exit was asked for; its code, or nullopt after the
// limit.
std::optional<int> wait_for_exit(FakeRuntime& rt, std::chrono::seconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto code = rt.drain()) return code->value_or(-1);
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

std::shared_ptr<host::Host> wait_for_host(FakeRuntime& rt) {
  const auto state = rt.handle().state<AppState>();
  std::shared_ptr<host::Host> host;
  (void)platform::testing::eventually([&] { return (host = state->host_slot.get()) != nullptr; });
  return host;
}

TEST(Quit, BeforeTheHostStartedTheProgramStillExitsWithZero) {
  FakeShell shell;
  auto rt = start_fake_app(shell);
  auto camera = std::make_shared<int>(7);
  // A stand-in for the running camera: quitting must let go of it.
  rt->handle().state<StreamState>()->vcam_handle.set(std::shared_ptr<VirtualCamera>(camera, nullptr));
  ASSERT_EQ(camera.use_count(), 2);
  rt->choose_menu("velkrin", "quit");  // returns at once; the quit thread works
  EXPECT_EQ(wait_for_exit(*rt), 0);
  (void)platform::testing::eventually([&] { return camera.use_count() <= 1; });
  EXPECT_EQ(camera.use_count(), 1);
}

// Quitting ends the file delivery worker and joins its thread: none of the
// threads the outbox started is left behind.
TEST(Quit, TheDeliveryWorkerIsJoined) {
  FakeShell shell;
  auto rt = start_fake_app(shell);
  // No host: the file waits in the outbox, and the worker, idle, stays.
  spawn_delivery(rt->handle(), OutboxFile{"/nonexistent/velkrin-quit-test.txt"});
  ASSERT_TRUE(wait_for_file_deliveries(10s));
  const std::size_t before = platform::current_thread_count();
  int forced = -1;
  quit_app(rt->handle(), {.limits = {}, .exit_now = [&](int code) { forced = code; }});
  // A joined thread can stay in the system's count a moment after the join.
  EXPECT_TRUE(platform::testing::eventually([&] { return platform::current_thread_count() < before; }))
      << "the worker's thread is gone";
  EXPECT_EQ(wait_for_exit(*rt), 0);
  EXPECT_EQ(forced, -1);
}

TEST(Quit, StopsEveryListenerOfARunningHostAndExits) {
  FakeShell shell;
  auto env = testing::test_environment();
  env.start_host = true;
  env.log_filter = "info";
  auto rt = start_fake_app(shell, {"velkrin", "--minimized"}, env);
  auto host = wait_for_host(*rt);
  ASSERT_TRUE(host);
  log::flush();
  const std::size_t log_before =
      platform::testing::read_file(*rt->app_log_dir() / log::daily_file_name(std::chrono::system_clock::now())).size();
  const auto tcp_port = host->listener.local.port;
  ASSERT_TRUE(platform::TcpSocket::connect("127.0.0.1", tcp_port)) << "listening before";
  // That connection is still being handled for a moment after it closed:
  // the quit below is to find nothing in flight, so it waits until the host
  // has logged its end and let go of it.
  const auto log_path = *rt->app_log_dir() / log::daily_file_name(std::chrono::system_clock::now());
  const auto probe_done = [&] {
    log::flush();
    if (platform::testing::read_file(log_path).find("session error: connection closed", log_before) ==
        std::string::npos)
      return false;
    std::lock_guard lock(host->listener.mutex);
    return host->listener.in_flight && host->listener.in_flight->load() == 0;
  };
  (void)platform::testing::eventually(probe_done);
  {
    std::lock_guard lock(host->links_watcher_mutex);
    EXPECT_TRUE(host->links_watcher) << "the links watcher runs";
  }

  quit_app(rt->handle());
  EXPECT_EQ(wait_for_exit(*rt), 0);

  EXPECT_FALSE(platform::TcpSocket::connect("127.0.0.1", tcp_port)) << "the session listener is closed";
  {
    std::lock_guard lock(host->links_watcher_mutex);
    EXPECT_FALSE(host->links_watcher);
  }
  {
    std::lock_guard lock(host->mdns_mutex);
    EXPECT_FALSE(host->mdns);
  }
  EXPECT_FALSE(host->take_discovery());
  log::flush();
  // Where tests share a process (Windows runs a whole test program as one),
  // the day's log holds earlier tests' lines too: only what this test added
  // counts.
  const auto log_file = *rt->app_log_dir() / log::daily_file_name(std::chrono::system_clock::now());
  const auto text = platform::testing::read_file(log_file).substr(log_before);
  EXPECT_NE(text.find("native endpoint stopped in_flight=0 drained=true"), std::string::npos) << text;

  // A second quit finds every slot empty and still ends in an exit request.
  std::optional<int> forced;
  quit_app(rt->handle(), {.limits = {}, .exit_now = [&](int code) { forced = code; }});
  EXPECT_EQ(forced, 0) << "the loop has ended: the process ends at once";
  log::flush();
  const auto again = platform::testing::read_file(log_file).substr(log_before);
  const auto first = again.find("native endpoint stopped");
  EXPECT_EQ(again.find("native endpoint stopped", first + 1), std::string::npos) << "the listener stops once";
}

TEST(Quit, AConnectionThatNeverDrainsDelaysQuittingOnlyUpToTheLimit) {
  FakeShell shell;
  auto env = testing::test_environment();
  env.start_host = true;
  env.log_filter = "info";
  auto rt = start_fake_app(shell, {"velkrin", "--minimized"}, env);
  auto host = wait_for_host(*rt);
  ASSERT_TRUE(host);
  std::shared_ptr<std::atomic<std::size_t>> in_flight;
  {
    std::lock_guard lock(host->listener.mutex);
    in_flight = host->listener.in_flight;
  }
  in_flight->fetch_add(1);  // a handshake that is still running

  QuitOptions options;
  options.limits.drain = 300ms;
  quit_app(rt->handle(), options);
  EXPECT_EQ(wait_for_exit(*rt), 0);
  log::flush();
  const auto text = platform::testing::read_file(*rt->app_log_dir() /
                                                 log::daily_file_name(std::chrono::system_clock::now()));
  EXPECT_NE(text.find("native endpoint stopped in_flight=1 drained=false"), std::string::npos) << text;
}

TEST(Quit, WithTheEventLoopGoneTheProcessEndsAtOnceWithZero) {
  FakeShell shell;
  auto rt = start_fake_app(shell);
  ASSERT_TRUE(rt->exit(3));
  ASSERT_EQ(rt->drain()->value_or(-1), 3);
  for (auto body : {+[](const platform::AppHandle& app, QuitOptions o) { quit_app(app, std::move(o)); },
                    +[](const platform::AppHandle& app, QuitOptions o) { exit_after_delay(app, std::move(o)); }}) {
    std::optional<int> forced;
    body(rt->handle(), {.limits = {}, .exit_now = [&](int code) { forced = code; }});
    EXPECT_EQ(forced, 0);
  }
}

// With the event loop gone, quitting ends the process at once; what was
// logged just before, behind a long queue of other lines, is in the file.
TEST(QuitDeathTest, WhatWasLoggedBeforeTheImmediateEndReachesTheLog) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const testing::ChildLogFolder logs;
  EXPECT_EXIT(
      {
        FakeShell shell;
        auto rt = start_fake_app(shell);
        if (!rt->exit(3)) std::_Exit(91);
        if (auto ended = rt->drain(); !ended || ended->value_or(-1) != 3) std::_Exit(91);
        // After the start, whose set-up starts a writer of its own.
        auto guard = log::init(logs.path(), log::Level::info);
        if (!guard) std::_Exit(90);
        // Lines the writer still has to take when the end comes.
        const auto behind = logs.keep_writer_behind(20000);
        if (!platform::testing::eventually([&] { return behind->load(); })) std::_Exit(93);
        log::warn("the last line before the end");
        quit_app(rt->handle());
        std::_Exit(92);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string text = logs.todays_text();
  EXPECT_NE(text.find("the last line before the end"), std::string::npos) << text.size() << " bytes";
}

TEST(Quit, TheUpdateInstallExitsWithoutTheQuitSteps) {
  FakeShell shell;
  auto rt = start_fake_app(shell);
  platform::testing::TempDir dir("velkrin_quit");
  auto host = testing::make_test_host(dir.path());
  ASSERT_TRUE(host);
  rt->handle().state<AppState>()->host_slot.set(host);
  const auto stop = host->listener.stop;
  exit_after_delay(rt->handle());
  EXPECT_EQ(rt->drain()->value_or(-1), 0);
  std::lock_guard lock(host->listener.mutex);
  EXPECT_EQ(host->listener.stop, stop) << "the listener's slot is untouched";
  EXPECT_FALSE(stop->load());
}

// The phone of a running mirror stream hears, on its session, that the stream
// ended because the PC quits, then the session's Close, in that order.
TEST(Quit, EndsEachLiveStreamWithItsPhoneToldBeforeClosingTheSessions) {
  FakeShell shell;
  auto rt = start_fake_app(shell);
  platform::testing::TempDir dir("velkrin_quit_streams");
  auto host = testing::make_test_host(dir.path());
  ASSERT_TRUE(host);
  testing::add_paired(*host, "A", "Phone A");
  session::testkit::SessionRig rig;
  rig.start();
  {
    auto live = std::make_shared<host::LiveSession>();
    live->name = "Phone A";
    live->session = rig.accepted->session;
    std::lock_guard lock(host->tables.live_mutex);
    host->tables.live["A"] = std::move(live);
  }
  stream::StreamOpen open;
  open.req_id = 1;
  open.kind = stream::StreamKind::mirror;
  open.video.codecs = {stream::Codec::h264};
  host->streams->grant_stream(rig.accepted->session, "A", open);
  const auto grant_frame = rig.phone.read();
  ASSERT_TRUE(grant_frame);
  const auto grant_msg = stream::decode_stream_msg(*grant_frame);
  ASSERT_TRUE(grant_msg && *grant_msg);
  const auto* grant = std::get_if<stream::StreamGrant>(&**grant_msg);
  ASSERT_TRUE(grant);
  ASSERT_TRUE(host->streams->register_stream(grant->stream_id, host::LiveStream{}));
  rt->handle().state<AppState>()->host_slot.set(host);

  {
    // This host has no listener: nothing to wake.
    std::lock_guard lock(host->listener.mutex);
    host->listener.stop->store(true);
  }
  quit_app(rt->handle());
  EXPECT_EQ(wait_for_exit(*rt), 0);

  const auto end_frame = rig.phone.read();
  ASSERT_TRUE(end_frame);
  const auto end_msg = stream::decode_stream_msg(*end_frame);
  ASSERT_TRUE(end_msg && *end_msg) << "frame type " << int(end_frame->type);
  EXPECT_EQ(std::get<stream::StreamClose>(**end_msg), (stream::StreamClose{grant->stream_id, std::string("pc_quit")}));
  const auto close_frame = rig.phone.read();
  ASSERT_TRUE(close_frame);
  EXPECT_EQ(close_frame->type, static_cast<std::uint8_t>(wire::FrameType::Close));
  EXPECT_FALSE(rig.phone.read()) << "the session ends after its Close";
  EXPECT_TRUE(host->streams->live_streams().empty());
}

// A phone's photo-backup run is open at quit, its last placements not yet
// in its marker. They are written before the network steps, which may take
// their whole limits (the end of the user's session leaves only seconds),
// and the run is ended with its marker written by the end of the quit.
TEST(Quit, WritesTheOpenBackupRunsMarkerFirst) {
  namespace fam = velkrin::families;
  platform::testing::TempDir dir("velkrin_quit_backup");
  companion::BackupSettings settings;
  settings.folder = platform::path_utf8(dir / "Backups");
  host::backup::BackupEnv env;
  env.settings = [settings] { return settings; };
  env.free_space = [](const std::filesystem::path&) { return std::nullopt; };
  auto service = host::backup::BackupService::without_worker(std::move(env));
  auto host = testing::make_test_host(dir / "data", nullptr, [&](host::HostParts& parts) { parts.backup = service; });
  ASSERT_TRUE(host);
  const std::string device = "DEVICEAAAAAAAAAAAAAAAAAAAA";
  const host::backup::ReplySender ignore = [](const wire::Frame&) -> std::expected<void, wire::ProtocolError> {
    return {};
  };
  service->handle(device, ignore, fam::BackupStart{1, "phone-1", "Anna", 0, 0, std::nullopt});
  std::vector<fam::HaveItem> items;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    fam::HaveItem it;
    it.fp.fill(i);
    it.file_id = fam::backup_file_id(it.fp, false);
    it.name = "IMG_" + std::to_string(i) + ".jpg";
    it.size = 3;
    it.kind = fam::BackupItemKind::Photo;
    it.created_ms = 1715953501000;
    items.push_back(it);
  }
  service->handle(device, ignore, fam::BackupBatch{1, 1, items});
  for (const auto& it : items) {
    const auto received = dir / ("in-" + it.name);
    std::ofstream(received, std::ios::binary) << "abc";
    ASSERT_TRUE(service->place(device, received, it.file_id));
  }
  const auto marker = dir / "Backups" / "Anna" / ".velkrin-backup.json";
  const auto marker_items = [&]() -> std::size_t {
    auto m = companion::manifest_from_json(platform::testing::read_file(marker));
    return m ? m->items.size() : 0;
  };
  ASSERT_EQ(marker_items(), 0u) << "nothing written before the twentieth placement";

  // A listener thread that takes its whole limit to end.
  std::promise<void> let_go;
  auto held = let_go.get_future().share();
  {
    std::lock_guard lock(host->listener.mutex);
    host->listener.local = {"127.0.0.1", 0};
    host->listener.thread = std::thread([held] { held.wait(); });
  }
  QuitLimits limits;
  limits.listener_thread = 60s;
  std::thread quitting([&] { stop_host(*host, limits); });
  bool written_first = false;
  for (const auto deadline = std::chrono::steady_clock::now() + 20s;
       !written_first && std::chrono::steady_clock::now() < deadline;) {
    written_first = marker_items() == items.size();
    if (!written_first) std::this_thread::sleep_for(5ms);
  }
  let_go.set_value();
  quitting.join();
  EXPECT_TRUE(written_first);
  EXPECT_EQ(marker_items(), items.size());
  EXPECT_FALSE(service->run_of(device)) << "the run ended at quit";
}

TEST(BoundedWait, GivesUpOnWorkThatOverrunsItsLimit) {
  EXPECT_TRUE(run_within([] {}, 10s));
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  EXPECT_FALSE(run_within(
      [released, &finished] {
        released.wait();
        finished = true;
      },
      50ms));
  EXPECT_FALSE(finished.load());
  release.set_value();
  EXPECT_TRUE(platform::testing::eventually([&] { return finished.load(); })) << "left to finish on its own";
}

}  // namespace
}  // namespace velkrin::app
