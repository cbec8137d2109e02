#include "app/window/window_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/state/app_state.h"
#include "app/testing/fake_app.h"
#include "app/window/launch_args.h"
#include "platform/path_text.h"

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
    for (int i = 0; i < 5000 && paths().size() < queued.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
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
  for (int i = 0; i < 5000 && queued().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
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
  for (int i = 0; i < 5000 && queued() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(queued(), 3u);
  // A failing emit is ignored.
  rt->fail_emits(true);
  rt->drop_files("main", {"/tmp/x"});
  EXPECT_TRUE(rt->window_model("main"));
}

}  // namespace
}  // namespace velkrin::app
