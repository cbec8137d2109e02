#include "app/window/window_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "app/bridge/host_event_bridge.h"
#include "app/state/app_state.h"
#include "app/testing/fake_app.h"
#include "app/testing/test_host.h"
#include "app/window/launch_args.h"
#include "host/stream/stream_hub.h"
#include "platform/path_text.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/eventually.h"

namespace velkrin::app {
namespace {

using testing::FakeShell;
using testing::start_fake_app;

TEST(LaunchArgs, SkipTheProgramAndSwitchesKeepEverythingElse) {
  EXPECT_EQ(parse_launch_args({"velkrin", "D:\\a.txt", "--send", "-x", "--foo", "D:\\b.txt"}),
            (LaunchArgs{{"D:\\a.txt", "-x", "D:\\b.txt"}, false}));
  EXPECT_EQ(parse_launch_args({"velkrin", "--minimized", "", "x"}), (LaunchArgs{{"", "x"}, true}));
  EXPECT_EQ(parse_launch_args({"--minimized"}), (LaunchArgs{}));  // the program path is never read
  EXPECT_EQ(parse_launch_args({}), (LaunchArgs{}));
}

TEST(WindowEvents, ClosingTheMainWindowHidesIt) {
  FakeShell shell;
  auto rt = start_fake_app(shell, {"velkrin"});
  ASSERT_TRUE(rt->window_model("main")->visible);
  rt->close_requested("main");
  ASSERT_TRUE(rt->window_model("main"));
  EXPECT_FALSE(rt->window_model("main")->visible);

  // Every other window closes.
  ASSERT_TRUE(rt->create_window(testing::window_config("mirror-1", "mirror.html?stream=1")));
  rt->close_requested("mirror-1");
  EXPECT_FALSE(rt->window_model("mirror-1"));
}

TEST(WindowEvents, ALaterStartShowsTheMainWindowUnlessItNamesFiles) {
  struct Case {
    std::vector<std::string> args;
    bool shown;
    std::vector<std::string> queued;  // with no phone, each file waits in the outbox
  };
  // An absolute path is kept; a relative one starts from the later start's
  // folder (its own test below).
  const std::string absolute = platform::path_utf8(std::filesystem::temp_directory_path() / "a.txt");
  const auto from_elsewhere = [](std::string_view name) {
    return platform::path_utf8(platform::path_from_utf8("/elsewhere") / platform::path_from_utf8(name));
  };
  const Case cases[] = {
      {{"velkrin"}, true, {}},
      {{"velkrin", "--minimized"}, true, {}},  // a later start's flag is not consulted
      {{"velkrin", "--send", "--unknown"}, true, {}},
      {{"velkrin", "--send", absolute}, false, {absolute}},
      {{"velkrin", "b.txt", "--minimized", "a.txt"}, false, {from_elsewhere("b.txt"), from_elsewhere("a.txt")}},
      {{"velkrin", ""}, false, {""}},
  };
  for (const auto& [args, shown, queued] : cases) {
    FakeShell shell;
    auto rt = start_fake_app(shell);
    ASSERT_FALSE(rt->window_model("main")->visible);
    rt->second_start(args, "/elsewhere");
    EXPECT_EQ(rt->window_model("main")->visible, shown) << args.back();
    EXPECT_EQ(rt->window_model("main")->focused, shown) << args.back();
    const auto state = rt->handle().state<AppState>();
    auto paths = [&] {
      return state->outbox_queue.with([](auto& q) {
        std::vector<std::string> out;
        for (const auto& item : q.items()) {
          if (const auto* f = std::get_if<OutboxFile>(&item)) out.push_back(f->path);
        }
        return out;
      });
    };
    (void)platform::testing::eventually([&] { return paths().size() >= queued.size(); });
    auto got = paths();
    // Deliveries run on their own threads: the order they reach the queue in
    // is theirs, the set is the start's.
    std::sort(got.begin(), got.end());
    auto want = queued;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << args.back();
  }
}

// The files of a later start are found from where that start ran: a
// relative path is joined to its working folder, an absolute one kept.
TEST(WindowEvents, ALaterStartsRelativePathsStartFromItsWorkingFolder) {
  FakeShell shell;
  auto rt = start_fake_app(shell);
  const auto elsewhere = std::filesystem::temp_directory_path() / "velkrin-later-start";
  const auto absolute = std::filesystem::temp_directory_path() / "kept.txt";
  rt->second_start({"velkrin", "notes.txt", platform::path_utf8(absolute), "sub/b.txt"}, platform::path_utf8(elsewhere));
  const auto state = rt->handle().state<AppState>();
  auto queued = [&] { return state->outbox_queue.with([](auto& q) { return q.items(); }); };
  (void)platform::testing::eventually([&] { return queued().size() >= 3; });
  std::vector<std::string> paths;
  for (const auto& item : queued()) paths.push_back(std::get<OutboxFile>(item).path);
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> expected = {platform::path_utf8(elsewhere / "notes.txt"), platform::path_utf8(absolute),
                                       platform::path_utf8(elsewhere / platform::path_from_utf8("sub/b.txt"))};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(paths, expected);
}

TEST(WindowEvents, DroppedFilesAreAnnouncedToEveryWindowAndSent) {
  FakeShell shell;
  auto rt = start_fake_app(shell);
  // The last name is a lone surrogate on Windows, those bytes on Linux: a name
  // no UTF-8 reader accepts either way.
  rt->drop_files("main", {"/tmp/a b.txt", "/tmp/c", platform::path_from_utf8("/tmp/\xED\xA0\x80.bin")});
  rt->drop_files("main", {});
  std::vector<testing::EmittedEvent> events;
  for (const auto& e : rt->emitted_events()) {
    if (e.name == "velkrin://dropped") events.push_back(e);
  }
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "velkrin://dropped");
  EXPECT_FALSE(events[0].target);
  EXPECT_EQ(events[0].payload_json, "[\"/tmp/a b.txt\",\"/tmp/c\",\"/tmp/\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd.bin\"]");
  EXPECT_EQ(events[1].payload_json, "[]");
  // With no phone connected, each dropped file waits in the outbox.
  auto queued = [&] { return rt->handle().state<AppState>()->outbox_queue.with([](auto& q) { return q.size(); }); };
  (void)platform::testing::eventually([&] { return queued() >= 3; });
  EXPECT_EQ(queued(), 3u);
  // A failing emit is ignored.
  rt->fail_emits(true);
  rt->drop_files("main", {"/tmp/x"});
  EXPECT_TRUE(rt->window_model("main"));
}

// A live stream of a phone, put straight into the hub's tables (no socket
// behind it), under a chosen id.
void put_live_stream_in_hub(host::StreamHub& hub, const std::string& peer, stream::StreamKind kind,
                            std::string_view hex) {
  const auto id = host::parse_stream_id(hex);
  ASSERT_TRUE(id) << hex;
  stream::StreamGrantRecord grant;
  grant.peer = peer;
  grant.stream_id = *id;
  grant.kind = kind;
  grant.expiry = hub.clock().now() + std::chrono::hours(1);
  hub.registry().insert(std::move(grant));
  ASSERT_TRUE(hub.register_stream(*id, host::LiveStream{})) << hex;
}

std::set<std::string> hub_live_stream_ids(const host::StreamHub& hub) {
  std::set<std::string> out;
  for (const auto& s : hub.live_streams()) out.insert(s.stream_id);
  return out;
}

TEST(WindowEvents, DestroyingAMirrorWindowEndsOnlyTheStreamsShownInIt) {
  FakeShell shell;
  auto rt = start_fake_app(shell);
  // Ids that reduce to the same window label (its first 12 characters),
  // a camera stream whose id would too, and another phone's mirror.
  const std::string shared_a = "0123456789ab00000000000000000000";
  const std::string shared_b = "0123456789abffffffffffffffffffff";
  const std::string camera = "0123456789ab11111111111111111111";
  const std::string other = "fedcba98765400000000000000000000";
  const std::string label = mirror_window_label(shared_a);
  ASSERT_EQ(label, mirror_window_label(shared_b));
  const std::string other_label = mirror_window_label(other);
  ASSERT_NE(label, other_label);

  // Before the host has started, a closed mirror window changes nothing.
  ASSERT_TRUE(rt->create_window(testing::window_config(label, "mirror.html?stream=" + shared_a)));
  rt->close_requested(label);
  EXPECT_FALSE(rt->window_model(label));

  struct Ended {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> streams;  // id, reason
  };
  auto ended = std::make_shared<Ended>();
  auto sink = std::make_shared<const std::function<void(host::HostEvent)>>([ended](host::HostEvent e) {
    const auto* s = std::get_if<host::events::Stream>(&e);
    const auto* end = s ? std::get_if<host::events::StreamEnded>(&s->stream) : nullptr;
    if (!end) return;
    std::lock_guard lock(ended->mu);
    ended->streams.emplace_back(end->stream_id, end->reason);
  });
  platform::testing::TempDir dir("velkrin_mirror_close");
  auto host = testing::make_test_host(dir.path(), sink);
  ASSERT_TRUE(host);
  rt->handle().state<AppState>()->host_slot.set(host);
  auto& hub = *host->streams;
  put_live_stream_in_hub(hub, "A", stream::StreamKind::mirror, shared_a);
  put_live_stream_in_hub(hub, "B", stream::StreamKind::mirror, shared_b);
  put_live_stream_in_hub(hub, "A", stream::StreamKind::camera, camera);
  put_live_stream_in_hub(hub, "C", stream::StreamKind::mirror, other);
  ASSERT_EQ(hub_live_stream_ids(hub).size(), 4u);

  // Another window of the program going away ends nothing.
  ASSERT_TRUE(rt->create_window(testing::window_config("extra", "index.html")));
  rt->close_requested("extra");
  EXPECT_EQ(hub_live_stream_ids(hub).size(), 4u);

  ASSERT_TRUE(rt->create_window(testing::window_config(label, "mirror.html?stream=" + shared_a)));
  ASSERT_TRUE(rt->create_window(testing::window_config(other_label, "mirror.html?stream=" + other)));
  rt->close_requested(label);
  EXPECT_FALSE(rt->window_model(label));
  EXPECT_EQ(hub_live_stream_ids(hub), (std::set<std::string>{camera, other}));
  {
    std::lock_guard lock(ended->mu);
    auto got = ended->streams;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got,
              (std::vector<std::pair<std::string, std::string>>{{shared_a, "pc_closed"}, {shared_b, "pc_closed"}}));
  }

  // The other window's stream ends with its own window; the camera stays.
  rt->close_requested(other_label);
  EXPECT_EQ(hub_live_stream_ids(hub), (std::set<std::string>{camera}));
}

}  // namespace
}  // namespace velkrin::app
