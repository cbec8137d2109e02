// The watched folder's pass in a fake application without a host: the
// status it keeps (waiting, the missing-folder error) and the names items
// take in "Sent". Sending itself is tested end to end with the test phone.
#include "app/browse/watch_worker.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/browse/shared_folders.h"
#include "app/testing/fake_app.h"
#include "companion/catalog/catalog.h"
#include "platform/fs_safety.h"
#include "platform/testing/eventually.h"

namespace velkrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

TEST(WatchWorker, NamesInSent) {
  struct Case {
    const char* name;
    bool folder;
    std::uint64_t n;
    const char* want;
  } cases[] = {
      {"report.pdf", false, 1, "report.pdf"},
      {"report.pdf", false, 2, "report (2).pdf"},
      {"report.pdf", false, 3, "report (3).pdf"},
      {"archive.tar.gz", false, 2, "archive.tar (2).gz"},
      {".env", false, 2, ".env (2)"},
      {"README", false, 2, "README (2)"},
      {"Holiday", true, 2, "Holiday (2)"},
      {"v1.2", true, 12, "v1.2 (12)"},
  };
  for (const auto& c : cases) EXPECT_EQ(sent_name(c.name, c.folder, c.n), c.want) << c.name << " " << c.n;
}

TEST(WatchWorker, SentFolderNameFollowsTheFileSystemsLetterCase) {
  struct Case {
    const char* name;
    bool fold_case;
    bool want;
  } cases[] = {
      {"Sent", false, true},  {"sent", false, false}, {"SENT", false, false},
      {"Sent", true, true},   {"sent", true, true},   {"SENT", true, true},  {"sEnT", true, true},
      {"Sent ", true, false}, {"Sen", true, false},   {"Sents", true, false}, {"", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sent_folder_name(c.name, c.fold_case), c.want) << c.name << " " << c.fold_case;
}

class WatchPass : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = testing::start_fake_app(shell_);
    app_ = rt_->handle();
    dir_ = testing::private_home() / ("watch-" + std::to_string(++runs_));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "watched");
    with_browse_state(app_, [&](BrowseState* s) {
      EXPECT_NE(s, nullptr);
      *s = BrowseState{};
      s->settings.watch.enabled = true;
      s->settings.watch.folder = dir_ / "watched";
      s->roots_applied = true;
      return 0;
    });
  }
  WatchProgress status() {
    return with_browse_state(app_, [](BrowseState* s) { return s->status; });
  }
  std::size_t browse_events() {
    std::size_t n = 0;
    for (const auto& e : rt_->emitted_events()) n += e.name == kBrowseEvent;
    return n;
  }

  static inline int runs_ = 0;
  testing::FakeShell shell_;
  std::shared_ptr<testing::FakeRuntime> rt_;
  platform::AppHandle app_;
  fs::path dir_;
};

TEST_F(WatchPass, WithoutAPhoneItemsAreCountedNotQueuedAndTheViewFollowsOnlyChanges) {
  const auto w = dir_ / "watched";
  touch(w / "a.txt");
  fs::create_directories(w / "Empty");
  fs::create_directories(w / "Sent");  // never an item
  // Another letter case is an item where the file system tells them apart.
  const bool cases_differ = !platform::system_safe_fs().case_insensitive();
  if (cases_differ) fs::create_directories(w / "sent");
  touch(w / "x.tmp");
  const auto t0 = std::chrono::steady_clock::now();
  const auto before = browse_events();
  for (auto at : {t0, t0 + 1s, t0 + 3s, t0 + 10s}) EXPECT_TRUE(watch_pass(app_, at).items.empty());
  EXPECT_EQ(status().waiting, cases_differ ? 3u : 2u);  // a.txt, Empty, sent
  EXPECT_EQ(browse_events(), before + 1);               // only the first pass changed the count
}

// An item sent whose move or delete failed stays in the folder: it is not
// waiting, the error stays up while it is there, and only a change (or its
// leaving) lets it go out again.
TEST_F(WatchPass, ASentItemLeftInPlaceWaitsForAChange) {
  const auto w = dir_ / "watched";
  touch(w / "stuck.txt");
  touch(w / "other.txt");
  const auto items = scan_watch_folder(w);
  ASSERT_TRUE(items && items->size() == 2u);
  with_browse_state(app_, [&](BrowseState* s) { return s->unmoved[(*items)[1].name] = (*items)[1].entry(); });
  ASSERT_EQ((*items)[1].name, "stuck.txt");
  const auto held = companion::t_with("watch.notMovedHeld", {{"name", "stuck.txt"}});
  const auto t0 = std::chrono::steady_clock::now();
  for (auto at : {t0, t0 + 1s, t0 + 3s, t0 + 10s}) {
    EXPECT_TRUE(watch_pass(app_, at).items.empty());
    EXPECT_EQ(status().waiting, 1u);  // other.txt
    EXPECT_EQ(status().error, held);
  }
  std::ofstream(w / "stuck.txt", std::ios::app) << "more";
  (void)watch_pass(app_, t0 + 11s);
  EXPECT_EQ(status().waiting, 2u);
  EXPECT_EQ(status().error, std::nullopt);
  EXPECT_TRUE(with_browse_state(app_, [](BrowseState* s) { return s->unmoved.empty(); }));

  // One that leaves the folder is forgotten.
  const auto again = scan_watch_folder(w);
  with_browse_state(app_, [&](BrowseState* s) { return s->unmoved["stuck.txt"] = (*again)[1].entry(); });
  fs::remove(w / "stuck.txt");
  (void)watch_pass(app_, t0 + 12s);
  EXPECT_TRUE(with_browse_state(app_, [](BrowseState* s) { return s->unmoved.empty(); }));
  EXPECT_EQ(status().error, std::nullopt);
}

TEST_F(WatchPass, AMissingFolderShowsItsErrorOnceAndARecreatedOneClearsIt) {
  fs::remove_all(dir_ / "watched");
  const auto t0 = std::chrono::steady_clock::now();
  const auto before = browse_events();
  (void)watch_pass(app_, t0);
  (void)watch_pass(app_, t0 + 1s);
  EXPECT_EQ(status().error, companion::t("watch.missing"));
  EXPECT_EQ(browse_events(), before + 1);
  fs::create_directories(dir_ / "watched");
  (void)watch_pass(app_, t0 + 2s);
  EXPECT_EQ(status().error, std::nullopt);
  EXPECT_EQ(browse_events(), before + 2);
  // Turned off: nothing is looked at.
  with_browse_state(app_, [](BrowseState* s) { return s->settings.watch.enabled = false; });
  fs::remove_all(dir_ / "watched");
  (void)watch_pass(app_, t0 + 3s);
  EXPECT_EQ(status().error, std::nullopt);
}

// With the watch off the worker waits for the switch, not for the clock:
// switched on, it looks at the folder; the browse state's end ends it.
TEST_F(WatchPass, TheWorkerWaitsForTheSwitchAndEndsWithTheBrowseState) {
  using platform::testing::eventually;
  with_browse_state(app_, [](BrowseState* s) { return s->settings.watch.enabled = false; });
  touch(dir_ / "watched" / "a.txt");
  const auto wake = app_.state<BrowseSlot>()->wake;
  const auto parked = [&] {
    std::lock_guard lock(wake->mu);
    return wake->parked;
  };
  std::thread worker([weak = app_.weak()] { run_watch_worker(weak); });
  ASSERT_TRUE(eventually([&] { return parked() == 1; })) << "waits for the switch";
  EXPECT_EQ(status().waiting, 0u) << "no pass while off";
  with_browse_state(app_, [](BrowseState* s) { return s->settings.watch.enabled = true; });
  wake->watch_switched();
  EXPECT_TRUE(eventually([&] { return status().waiting == 1; })) << "a.txt counted";
  EXPECT_EQ(parked(), 0);
  wake->close();  // as the slot does when the program's states go
  worker.join();
}

TEST(BrowseSlot, ItsEndClosesTheWake) {
  std::shared_ptr<BrowseWake> wake;
  {
    BrowseSlot slot;
    wake = slot.wake;
    std::lock_guard lock(wake->mu);
    EXPECT_FALSE(wake->closed);
  }
  std::lock_guard lock(wake->mu);
  EXPECT_TRUE(wake->closed);
}

}  // namespace
}  // namespace velkrin::app
