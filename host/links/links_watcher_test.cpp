/*
 * Tests the watcher in two ways: watch_links run directly on the test thread over a scripted list
 * of readings, and the real thread started by spawn_links_watcher. The scripted tests need no
 * timing; they compare the recorded calls, the Host's stored links or the log text. The thread
 * tests use a source that counts or blocks its reads and check that a stop cuts a long wait short,
 * that an idle watcher sleeps, and that stop() keeps to its limit.
 */
#include "host/links/links_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "core/keystore/memory_key_store.h"
#include "core/log/log.h"
#include "host/identity/load_identity.h"
#include "platform/testing/process_probe.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::host {
namespace {

using Links = std::vector<NetworkLink>;

const NetworkLink kWifi{"wifi", "192.168.1.20"};
const NetworkLink kUsb{"usb", "169.254.3.7"};
const NetworkLink kEther{"ethernet", "10.0.0.5"};

// Gives null when the identity or the Host cannot be made, so callers assert the result before
// using it.
std::shared_ptr<Host> make_watched_host(const std::filesystem::path& dir) {
  keystore::MemoryKeyStore store;
  auto identity = load_identity(store, "Desk");
  if (!identity) return nullptr;
  HostParts parts;
  parts.config = default_host_config(dir);
  parts.identity.static_private = identity->static_private;
  parts.identity.static_public = identity->static_public;
  parts.identity.tls.cert = identity->tls.cert;
  parts.tcp = {"127.0.0.1", 41771};
  parts.http = {"127.0.0.1", 41772};
  auto host = Host::create(std::move(parts));
  return host ? *host : nullptr;
}

// Takes the live-session lock as the watcher does when it copies the table.
void add_live(Host& host, const std::string& device_id) {
  auto live = std::make_shared<LiveSession>();
  live->name = "phone " + device_id;
  std::lock_guard lock(host.tables.live_mutex);
  host.tables.live[device_id] = std::move(live);
}

// What the actions were asked to do, in order.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> calls;
  // The returned actions point back at this recorder, so it must outlive the watch_links call that
  // uses them.
  LinksChangeActions actions() {
    return {[this](Host&, const std::string& id, const std::shared_ptr<LiveSession>& live, const Links& links) {
              std::lock_guard lock(mu);
              calls.push_back("link " + id + " " + live->name + " [" + links_log_text(links) + "]");
            },
            [this](Host&) {
              std::lock_guard lock(mu);
              calls.push_back("announce");
            }};
  }
};

// Runs watch_links on this thread over a scripted source: each read gives
// the next list; the read of the last one also sets the stop flag.
void run_script(std::vector<Links> script, std::weak_ptr<Host> host, LinksChangeActions actions) {
  std::atomic<bool> stop{false};
  std::size_t next = 0;
  auto source = std::make_shared<const NetworkLinksSource>([&] {
    const Links out = script[next];
    // Stopping on the last read still lets that list be handled, because watch_links asks for the
    // pause only at the top of its loop. A script of three lists thus gives one baseline and two
    // polls; an empty script is not allowed.
    if (++next == script.size()) stop = true;
    return out;
  });
  watch_links(source, [&] { return !stop.load(); }, std::move(host), std::move(actions));
  EXPECT_EQ(next, script.size()) << "every poll reads the source once";
}

TEST(LinksWatcher, FollowsEveryChangeAndOnlyChanges) {
  struct Case {
    const char* name;
    std::vector<Links> script;  // first read, then one per poll
    std::vector<std::string> phones;
    std::vector<std::string> calls;
    Links stored;  // the Host's list afterwards (it starts as {kEther})
  };
  // In the first case the Host keeps {kEther} although every read gives {kWifi}: the baseline is
  // never stored. Phones are added as B, A but called as A, B, so the table's order counts, not
  // the order of arrival. An empty list is a change like any other, so losing wifi and getting it
  // back announces twice.
  const Case cases[] = {
      {"no change", {{kWifi}, {kWifi}, {kWifi}}, {"A"}, {}, {kEther}},
      {"usb plugged in, two phones",
       {{kWifi}, {kWifi}, {kUsb, kWifi}},
       {"B", "A"},
       {"link A phone A [169.254.3.7=usb, 192.168.1.20=wifi]", "link B phone B [169.254.3.7=usb, 192.168.1.20=wifi]",
        "announce"},
       {kUsb, kWifi}},
      {"same links in another order", {{kUsb, kWifi}, {kWifi, kUsb}}, {"A"},
       {"link A phone A [192.168.1.20=wifi, 169.254.3.7=usb]", "announce"}, {kWifi, kUsb}},
      {"no phone connected", {{kWifi}, {kEther}}, {}, {"announce"}, {kEther}},
      {"two changes, back and forth", {{kWifi}, {}, {kWifi}}, {}, {"announce", "announce"}, {kWifi}},
      {"an address moves to another kind", {{kWifi}, {{"ethernet", "192.168.1.20"}}}, {}, {"announce"},
       {{"ethernet", "192.168.1.20"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir dir("velkrin_links");
    auto host = make_watched_host(dir.path());
    ASSERT_TRUE(host);
    // Differs from the first list of most scripts, so a list that was wrongly stored or left alone
    // shows up. No lock is needed, as no watcher is running yet.
    host->links = {kEther};
    for (const auto& id : c.phones) add_live(*host, id);
    Recorder rec;
    run_script(c.script, host, rec.actions());
    EXPECT_EQ(rec.calls, c.calls);
    EXPECT_EQ(host->links, c.stored);
  }
}

TEST(LinksWatcher, WithoutTheHostKeepsPollingAndChangesNothing) {
  Recorder rec;
  std::weak_ptr<Host> gone;
  {
    // Declared before the Host so that it is destroyed after it.
    platform::testing::TempDir dir("velkrin_links");
    auto host = make_watched_host(dir.path());
    ASSERT_TRUE(host);
    gone = host;
  }
  // Makes sure nothing else still holds the Host; otherwise the run below would test the wrong
  // case.
  ASSERT_TRUE(gone.expired());
  // The script holds two changes, so empty calls mean the actions were skipped, not that nothing
  // happened.
  run_script({{kWifi}, {kUsb}, {kWifi}, {kWifi}}, gone, rec.actions());
  EXPECT_TRUE(rec.calls.empty());
}

TEST(LinksWatcher, TheChangeIsLoggedWithEveryLink) {
  platform::testing::TempDir dir("velkrin_links");
  auto guard = log::init(dir / "logs", log::Level::info);
  ASSERT_TRUE(guard);
  // Four reads with a single change between the second and third. Host and actions are empty,
  // which shows that the log line depends on neither.
  run_script({{kWifi}, {kWifi}, {kUsb, kWifi}, {kUsb, kWifi}}, {}, {});
  *guard = log::LogGuard{};  // flushes
  const std::string text = platform::testing::read_file(dir / "logs" / log::daily_file_name(std::chrono::system_clock::now()));
  const std::string line = "network links changed links=\"169.254.3.7=usb, 192.168.1.20=wifi\"";
  const auto at = text.find(line);
  ASSERT_NE(at, std::string::npos) << text;
  // Searching from one past the first hit finds any second line, such as one for the baseline or
  // for the repeated last list.
  EXPECT_EQ(text.find("network links changed", at + 1), std::string::npos) << "one change, one line:\n" << text;
}

TEST(LinksWatcher, StopEndsAWaitingWatcherWithoutWaitingOutItsInterval) {
  // A poll interval far longer than the time allowed: the watcher waits on
  // the stop itself.
  auto source = std::make_shared<const NetworkLinksSource>([] { return Links{kWifi}; });
  auto watcher = spawn_links_watcher(source, {}, {}, std::chrono::hours(1));
  ASSERT_TRUE(watcher->started());
  // Gives the thread time to reach its wait. The outcome does not hang on it: a stop set earlier
  // is seen as soon as the pause begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(watcher->stop(std::chrono::seconds(20)));
  EXPECT_TRUE(watcher->stop(std::chrono::seconds(1))) << "a second stop finds it ended";
}

TEST(LinksWatcher, AWatcherBetweenPollsSleepsUntilThePollOrTheStop) {
  if (!platform::testing::thread_wakeups("velkrin-links")) GTEST_SKIP() << "the system does not count wake-ups";
  // Declared before the watcher and captured by reference, so the thread must have ended before
  // the test returns; the final stop checks that.
  std::atomic<int> reads{0};
  auto source = std::make_shared<const NetworkLinksSource>([&reads] {
    reads.fetch_add(1);
    return Links{kWifi};
  });
  auto watcher = spawn_links_watcher(source, {}, {}, std::chrono::hours(1));
  ASSERT_TRUE(watcher->started());
  while (reads.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into its wait
  const auto before = *platform::testing::thread_wakeups("velkrin-links");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Only the difference over the one second counts, which leaves out the wake-ups of starting up
  // and of the first read.
  const auto woken = *platform::testing::thread_wakeups("velkrin-links") - before;
  // Nothing is due for an hour: a watcher that looked for its stop in steps
  // would have woken about ten times.
  EXPECT_LE(woken, 2u);
  EXPECT_EQ(reads.load(), 1) << "no poll is due";
  EXPECT_TRUE(watcher->stop(std::chrono::seconds(20)));
}

TEST(LinksWatcher, StopGivesUpOnAStuckPassInsteadOfHanging) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> reads{0};
  auto source = std::make_shared<const NetworkLinksSource>([&reads, released] {
    // fetch_add returns the old count, so the first read, the baseline, passes and the second one
    // blocks.
    if (reads.fetch_add(1) > 0) released.wait();  // the first poll never returns until released
    return Links{kWifi};
  });
  // With a zero interval the pause returns at once, so the blocking poll comes without delay.
  auto watcher = spawn_links_watcher(source, {}, {}, std::chrono::milliseconds(0));
  while (reads.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The thread is stuck inside the source and cannot set its end flag, so the wait runs out after
  // 100 ms and gives false.
  EXPECT_FALSE(watcher->stop(std::chrono::milliseconds(100)));
  release.set_value();
  // The stop flag is still set from the first call, so the released thread finishes its pass and
  // ends at its next pause.
  EXPECT_TRUE(watcher->stop(std::chrono::seconds(20)));
}

}  // namespace
}  // namespace velkrin::host
