/*
 * Exercises how outgoing clipboard items, texts and files are queued, sent, flushed, retried and
 * cancelled. A fake app runs with a PhoneSender that records each item and returns the outcome the
 * test picks, so no real phone is involved. Results are read from the events and toasts the fake
 * runtime collects. The spawn_ calls work in the background, so tests wait for a condition before
 * checking, while deliver_outbox_item and flush_outbox are checked as soon as they return. A test
 * that holds a file's send open has to release it before waiting for the file deliveries to
 * finish.
 */
#include "app/outbox/outbox.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <future>
#include <thread>

#include "app/state/app_state.h"
#include "app/testing/fake_app.h"
#include "app/testing/test_host.h"
#include "companion/catalog/catalog.h"
#include "companion/catalog/status_text.h"
#include "platform/process.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/eventually.h"

namespace velkrin::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Shared setup for the delivery tests. Without run_host there is no host, which the outbox treats
// as having no phone; without a sender function, each send counts as delivered.
class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = testing::start_fake_app(shell_);
    rt_->use_config_dir(dir_.path() / "config");
    app_ = rt_->handle();
    state_ = app_.state<AppState>();
    // Takes the place of the real send. The host argument is ignored, so the paired and live
    // phones affect only the outbox's own decisions and toasts.
    app_.manage(std::make_shared<PhoneSender>(PhoneSender{[this](const auto&, const OutboxItem& item) {
      std::function<SendOutcome(const OutboxItem&)> send;
      {
        std::lock_guard lock(mu_);
        sent_.push_back(item);
        // The function is copied under the lock and called after it is released. Some tests block
        // inside send while they poll sends(), which takes the same lock and would otherwise hang.
        send = send_;
      }
      return send ? send(item) : SendOutcome(SendDelivered{});
    }}));
  }

  // A running host with these phones paired (in this order) and the marked
  // ones connected.
  void run_host(const std::vector<std::tuple<std::string, std::string, bool>>& phones) {
    host_ = testing::make_test_host(dir_.path() / "data");
    // ASSERT_TRUE returns from run_host alone, not from the test that called it.
    ASSERT_TRUE(host_);
    for (const auto& [id, name, live] : phones) {
      testing::add_paired(*host_, id, name);
      if (live) testing::add_live(*host_, id, name);
    }
    state_->host_slot.set(host_);
  }
  // Replaces the outcome for sends that start from now on; a send already running keeps the copy
  // it took.
  void sender(std::function<SendOutcome(const OutboxItem&)> send) {
    std::lock_guard lock(mu_);
    send_ = std::move(send);
  }
  std::size_t sends() {
    std::lock_guard lock(mu_);
    return sent_.size();
  }

  // Payloads come back parsed and in the order they were emitted, which the state sequences in the
  // tests depend on.
  std::vector<json> events(std::string_view name) const {
    std::vector<json> out;
    for (const auto& e : rt_->emitted_events()) {
      if (e.name == name) out.push_back(json::parse(e.payload_json));
    }
    return out;
  }
  std::vector<json> transfers() const { return events("velkrin://transfer"); }
  // The states reported for one transfer id, in order.
  std::vector<std::string> states_of(std::uint64_t id) const {
    std::vector<std::string> out;
    for (const auto& t : transfers()) {
      // A transfer reports once per state change, so this list is its whole history, for example
      // "queued", "sending", "delivered".
      if (t["id"] == id) out.push_back(t["state"]);
    }
    return out;
  }
  // Polls until the condition holds or the limit passes. The condition is tested before the clock,
  // so it gets at least one try even with a limit of zero.
  bool wait_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = platform::testing::kEventBound) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // Both title and body have to match exactly, so a toast with the right title and other text does
  // not count.
  bool has_toast(const std::string& title, const std::string& body) const {
    for (const auto& t : rt_->toasts()) {
      if (t.title == title && t.body == body) return true;
    }
    return false;
  }
  std::string write_file(const std::string& name, std::size_t size) {
    const auto p = dir_.path() / name;
    // The stream is a temporary and closes at the end of this statement, so the file has its full
    // size before the path is handed out.
    std::ofstream(p) << std::string(size, 'x');
    return p.string();
  }

  // Declared first and so destroyed last, after the runtime and host members that were given paths
  // inside it.
  platform::testing::TempDir dir_{"velkrin_outbox"};
  testing::FakeShell shell_;
  std::shared_ptr<testing::FakeRuntime> rt_;
  platform::AppHandle app_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<host::Host> host_;
  std::mutex mu_;
  std::vector<OutboxItem> sent_;                          // guarded by mu_
  std::function<SendOutcome(const OutboxItem&)> send_;  // guarded by mu_
};

// The page keeps its rows across runs, keyed by transfer id: a run's ids must
// not land on rows an earlier run left, and must stay exact as a page number.
TEST(TransferIds, EachRunStartsPastTheIdsOfEarlierRuns) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  // 2^53 is 9007199254740992. Up to there a double, which is what a JavaScript number is, holds
  // every whole number exactly.
  constexpr std::uint64_t kExact = std::uint64_t{1} << 53;
  // The clock's epoch stands for an unset clock, and 4,000,000,000 seconds lies past the signed
  // 32-bit limit of 2,147,483,647.
  const system_clock::time_point starts[] = {system_clock::time_point{}, system_clock::time_point{seconds(1'765'000'000)},
                                             system_clock::time_point{seconds(4'000'000'000)}};
  for (const auto start : starts) {
    // Assumes a run that started one second earlier and used up a million ids. The next run's
    // first id must still be higher, so one second of start time has to be worth more than a
    // million ids.
    const std::uint64_t earlier_last = first_transfer_id(start - seconds(1)) + 1'000'000;
    const std::uint64_t first = first_transfer_id(start);
    // One second before the epoch is a negative time, so the order is not checked for that start.
    if (start != system_clock::time_point{}) {
      EXPECT_GT(first, earlier_last);
    }
    // The two bounds leave little room to change the scale: just over a million ids per second at
    // 4,000,000,000 seconds is about 4.0e15, against a limit of about 9.0e15.
    EXPECT_LT(first + 1'000'000, kExact);
  }
  // Even with the clock at its epoch, no transfer gets the id 0.
  EXPECT_GT(first_transfer_id(system_clock::time_point{}), 0u);
}

// No host is set at first, so the item is queued without the sender being called. The host then
// appears, and the flush sends the item under the id it already has.
TEST_F(OutboxTest, WaitsWithoutAPhoneAndGoesWithTheNextFlush) {
  spawn_delivery(app_, OutboxClipboard{"hello", "<b>hello</b>"});
  ASSERT_TRUE(wait_until([&] { return !events("velkrin://outbox").empty(); }));
  // The payload of this event is the number of items waiting, not the items themselves.
  EXPECT_EQ(events("velkrin://outbox").back(), 1);
  ASSERT_TRUE(wait_until(
      [&] { return has_toast(companion::t("notify.clipQueued"), companion::t("notify.clipQueued.body")); }));
  const auto queued = transfers();
  ASSERT_EQ(queued.size(), 1u);
  // The id depends on the clock, so it is copied from the event itself. Comparing dumps still
  // checks every other field, and that no extra one is there, because json sorts its keys on both
  // sides.
  EXPECT_EQ(queued[0].dump(), json::parse(R"({"id":)" + queued[0]["id"].dump() +
                                          R"(,"kind":"clipboard","label":"hello","size":null,"file_id":null,)"
                                          R"("state":"queued","reason":null,"local":null,"peer":null,"retry":false})")
                                  .dump());
  // The page is given the text alone; that the HTML is kept in the queue shows only when the item
  // is sent below.
  EXPECT_EQ(rt_->invoke("main", "outbox")->json, R"([{"kind":"clipboard","text":"hello"}])");
  EXPECT_EQ(sends(), 0u);

  run_host({{"PHONE1", "Ann", true}});
  spawn_flush(app_);
  const std::string delivered = companion::t_count("notify.delivered.waiting", 1);
  // The checks below do not wait, so they also require that the "delivered" state and the new
  // count are out before this toast.
  ASSERT_TRUE(wait_until([&] { return has_toast(companion::t("notify.delivered"), delivered); }));
  const std::uint64_t first = queued[0]["id"];
  const std::uint64_t flushed = transfers().back()["id"];
  EXPECT_EQ(flushed, first) << "a flushed item goes on as the transfer it was queued as";
  EXPECT_EQ(states_of(flushed), (std::vector<std::string>{"queued", "sending", "delivered"}));
  EXPECT_EQ(events("velkrin://outbox").back(), 0);
  ASSERT_EQ(sends(), 1u);
  // The HTML came through the queue unchanged.
  EXPECT_EQ(sent_[0], OutboxItem(OutboxClipboard{"hello", "<b>hello</b>"}));
}

TEST_F(OutboxTest, TheQueueKeepsAThousandItems) {
  // Fills the queue to its limit with "0" to "999", so the next item has to push one out.
  state_->outbox_queue.with([](OutboxQueue& q) {
    for (int i = 0; i < 1000; ++i) q.push(OutboxText{std::to_string(i)});
  });
  deliver_outbox_item(app_, OutboxText{"new"});
  // The count stays at 1000: "new" came in and "0" went out.
  EXPECT_EQ(events("velkrin://outbox").back(), 1000);
  state_->outbox_queue.with([](OutboxQueue& q) {
    EXPECT_EQ(q.items().front(), OutboxItem(OutboxText{"1"})) << "the oldest went";
    EXPECT_EQ(q.items().back(), OutboxItem(OutboxText{"new"}));
    // Items put back go first and push the newest out.
    q.put_back({OutboxText{"back1"}, OutboxText{"back2"}});
    // Before put_back the queue held "1" to "999" and then "new". Two more in front make 1002, so
    // "new" and "999" fall off the back and "998" becomes the last.
    EXPECT_EQ(q.size(), 1000u);
    EXPECT_EQ(q.items()[0], OutboxItem(OutboxText{"back1"}));
    EXPECT_EQ(q.items()[1], OutboxItem(OutboxText{"back2"}));
    EXPECT_EQ(q.items().back(), OutboxItem(OutboxText{"998"}));
  });
  EXPECT_TRUE(has_toast(companion::t("notify.waiting"), companion::t_with("notify.waiting.body", {{"item", "new"}})));
}

// Once one item of a flush finds no phone, the later ones go back unsent and
// unreported, ahead of what was queued meanwhile.
TEST_F(OutboxTest, AFlushStopsAtTheFirstItemWithoutAPhone) {
  run_host({{"PHONE1", "Ann", true}});
  state_->outbox_queue.with([](OutboxQueue& q) {
    for (auto s : {"a", "b", "c"}) q.push(OutboxText{s});
  });
  // Queues another item while the flush is in the middle of a send, so the flush must not hold the
  // queue during the send. Each call adds one "meanwhile", and a second send would show up as a
  // second one in the list below.
  sender([&](const OutboxItem&) {
    state_->outbox_queue.with([](OutboxQueue& q) { q.push(OutboxText{"meanwhile"}); });
    return SendOutcome(SendNoPhone{});
  });
  flush_outbox(app_);
  EXPECT_EQ(sends(), 1u);
  const auto t = transfers();
  // Both events belong to "a". "b" and "c" were taken out and put back without a word to the page.
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0]["label"], "a");
  EXPECT_EQ(states_of(t[0]["id"]), (std::vector<std::string>{"sending", "queued"}));
  std::vector<OutboxItem> expected = {OutboxText{"a"}, OutboxText{"b"}, OutboxText{"c"}, OutboxText{"meanwhile"}};
  state_->outbox_queue.with([&](OutboxQueue& q) {
    EXPECT_EQ(std::vector<OutboxItem>(q.items().begin(), q.items().end()), expected);
  });
  // Three items put back plus the one queued during the send.
  EXPECT_EQ(events("velkrin://outbox").back(), 4);
  // Going back into the queue is silent; the user was not promised a delivery by this flush.
  EXPECT_TRUE(rt_->toasts().empty());

  // The next flush goes on with the same transfer for "a".
  sender([&](const OutboxItem&) { return SendOutcome(SendDelivered{}); });
  flush_outbox(app_);
  // The id comes from the first flush, so the second attempt continues the same row instead of
  // opening a new one.
  EXPECT_EQ(states_of(t[0]["id"]), (std::vector<std::string>{"sending", "queued", "sending", "delivered"}));
}

TEST_F(OutboxTest, FilesGoOneAtATimeAndTextsDoNotWait) {
  run_host({{"PHONE1", "Ann", true}});
  // Holds the first file's send open until the test has seen what the other items do meanwhile.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  sender([&](const OutboxItem& item) {
    if (std::get_if<OutboxFile>(&item) && std::get<OutboxFile>(item).path.ends_with("one")) released.wait();
    return SendOutcome(SendDelivered{});
  });
  // Finds the id through the label in the first matching event, and gives nothing until that event
  // is out, so it can also be used to wait for an item to appear.
  auto id_of = [&](const std::string& label) -> std::optional<std::uint64_t> {
    for (const auto& t : transfers()) {
      if (t["label"] == label) return t["id"].get<std::uint64_t>();
    }
    return std::nullopt;
  };
  spawn_delivery(app_, OutboxFile{write_file("one", 3)});
  // Each file must be reported before the next one is handed over, which fixes the order between
  // them.
  ASSERT_TRUE(wait_until([&] { return id_of("one").has_value(); }));
  spawn_delivery(app_, OutboxFile{write_file("two", 4)});
  ASSERT_TRUE(wait_until([&] { return id_of("two").has_value(); }));
  spawn_delivery(app_, OutboxText{"quick"});
  // Two states, "sending" and "delivered", mean the text is done while "one" is still blocked in
  // its send.
  ASSERT_TRUE(wait_until([&] { return id_of("quick") && states_of(*id_of("quick")).size() == 2; }));
  EXPECT_EQ(states_of(*id_of("two")), std::vector<std::string>{"next"}) << "the second file waits for the first";
  release.set_value();
  ASSERT_TRUE(wait_until([&] { return states_of(*id_of("two")).size() == 3; }));
  EXPECT_EQ(states_of(*id_of("one")), (std::vector<std::string>{"sending", "delivered"}));
  EXPECT_EQ(states_of(*id_of("two")), (std::vector<std::string>{"next", "sending", "delivered"}));
  // The first file shows "delivered" before the second starts sending.
  std::vector<std::string> order;
  for (const auto& t : transfers()) {
    // "quick" is left out because its place among the file events depends on timing.
    if (t["label"] != "quick") order.push_back(t["label"].get<std::string>() + " " + t["state"].get<std::string>());
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"one sending", "two next", "one delivered", "two sending", "two delivered"}));
  for (const auto& t : transfers()) {
    if (t["label"] != "two") continue;
    // Files carry their size in bytes and a 32-character file_id in every state, even while they
    // wait; for the clipboard item above both fields are null.
    EXPECT_EQ(t["size"], 4);
    EXPECT_TRUE(t["file_id"].is_string() && t["file_id"].get<std::string>().size() == 32) << t;
  }
}

// However many files one drop holds, they go out in the drop's order, each
// reported "next" while it waits, and the program gains no thread for them.
TEST_F(OutboxTest, TwoThousandDroppedFilesGoInDropOrderWithoutAThreadEach) {
  run_host({{"PHONE1", "Ann", true}});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Only the first dropped file blocks. None of these paths exists on disk, which is fine because
  // the fake sender never opens them.
  sender([&](const OutboxItem& item) {
    if (std::get<OutboxFile>(item).path.ends_with("drop-0000")) released.wait();
    return SendOutcome(SendDelivered{});
  });
  // The worker exists before the count is taken.
  spawn_delivery(app_, OutboxFile{(dir_.path() / "first").string()});
  // Once "first" is through, the worker is idle but still running, so it is part of the count
  // below.
  ASSERT_TRUE(wait_for_file_deliveries(10s));
  const std::size_t before = platform::current_thread_count();

  std::vector<std::filesystem::path> paths;
  for (int i = 0; i < 2000; ++i) {
    char name[16];
    // Four digits keep the names the same length, and "drop-1999" with its terminator needs 10 of
    // the 16 bytes.
    std::snprintf(name, sizeof name, "drop-%04d", i);
    paths.push_back(dir_.path() / name);
  }
  rt_->drop_files("main", paths);
  // The first file is being sent and every other one waits behind it.
  ASSERT_TRUE(wait_until([&] { return sends() == 2; }));
  // Taken while the other 1999 files wait, the moment when a thread per file would show.
  const std::size_t waiting = platform::current_thread_count();
  std::size_t next = 0;
  // Read once without waiting, so all the waiting files must have been reported by now. It is
  // 1999, not 2000, because the first file goes straight to "sending".
  for (const auto& t : transfers()) next += t["state"] == "next" ? 1 : 0;
  EXPECT_EQ(next, 1999u) << "each waiting file says so";
  release.set_value();
  ASSERT_TRUE(wait_for_file_deliveries(120s));

  EXPECT_LE(waiting, before) << "a thread per dropped file";
  // A joined thread can stay in the system's count a moment after the join.
  EXPECT_TRUE(platform::testing::eventually([&] { return platform::current_thread_count() <= before; }));
  std::vector<std::string> order;
  {
    std::lock_guard lock(mu_);
    // Starts at 1 to skip "first", which was sent only to get the worker going.
    for (std::size_t i = 1; i < sent_.size(); ++i) order.push_back(std::get<OutboxFile>(sent_[i]).path);
  }
  ASSERT_EQ(order.size(), paths.size());
  // ASSERT stops at the first file out of place instead of printing up to 2000 failures.
  for (std::size_t i = 0; i < paths.size(); ++i) ASSERT_EQ(order[i], paths[i].string()) << i;
  // Transfer ids follow the drop's order too.
  std::vector<std::uint64_t> ids;
  for (const auto& t : transfers()) {
    if (t["state"] == "delivered" && t["label"].get<std::string>().starts_with("drop-")) {
      ids.push_back(t["id"].get<std::uint64_t>());
    }
  }
  ASSERT_EQ(ids.size(), paths.size());
  // Events come in the order the files finished, so rising ids here mean that ids were given out
  // in drop order.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
}

// One file's failure, even an exception out of its send, keeps no later
// file waiting.
TEST_F(OutboxTest, AFailingFileDoesNotHoldUpTheNext) {
  run_host({{"PHONE1", "Ann", true}});
  // The return type is spelled out because the branches return different types that each convert
  // to SendOutcome.
  sender([&](const OutboxItem& item) -> SendOutcome {
    if (std::get<OutboxFile>(item).path.ends_with("throws")) throw std::runtime_error("disk gone");
    if (std::get<OutboxFile>(item).path.ends_with("fails")) return SendFailure{"refused", "no_space", false, ""};
    return SendDelivered{};
  });
  spawn_delivery(app_, OutboxFile{write_file("throws", 1)});
  spawn_delivery(app_, OutboxFile{write_file("fails", 1)});
  spawn_delivery(app_, OutboxFile{write_file("goes", 1)});
  ASSERT_TRUE(wait_for_file_deliveries(10s));
  // All three files reached the sender, so the worker survived the exception from the first.
  EXPECT_EQ(sends(), 3u);
  std::vector<std::string> last;
  for (const std::string label : {"throws", "fails", "goes"}) {
    std::string state;
    for (const auto& t : transfers()) {
      // Later events overwrite earlier ones, which leaves the state each file ended in.
      if (t["label"] == label) state = t["state"].get<std::string>();
    }
    last.push_back(state);
  }
  EXPECT_EQ(last, (std::vector<std::string>{"failed", "failed", "delivered"}));
}

// Quitting waits for the worker only up to its limit: the file being sent
// is left to finish, the files behind it are dropped, and once that send
// returns the worker ends and is joined. A later file starts a new one.
TEST_F(OutboxTest, StoppingTheWorkerWaitsOnlyUpToItsLimit) {
  run_host({{"PHONE1", "Ann", true}});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  sender([&](const OutboxItem& item) {
    if (std::get<OutboxFile>(item).path.ends_with("slow")) released.wait();
    return SendOutcome(SendDelivered{});
  });
  spawn_delivery(app_, OutboxFile{write_file("slow", 1)});
  spawn_delivery(app_, OutboxFile{write_file("behind", 1)});
  // From here "slow" is inside its send, so "behind" can only be waiting when the stop comes.
  ASSERT_TRUE(wait_until([&] { return sends() == 1; }));
  // The result is false because the worker is still busy after 50 ms. The waiting file is dropped
  // all the same, as the send count shows further down.
  EXPECT_FALSE(stop_file_deliveries(50ms)) << "the send never ends by itself";
  release.set_value();
  ASSERT_TRUE(wait_for_file_deliveries(10s));
  // With the send released the worker can end, so this second stop succeeds.
  EXPECT_TRUE(stop_file_deliveries(10s));
  EXPECT_EQ(sends(), 1u) << "the queued file was dropped";
  spawn_delivery(app_, OutboxFile{write_file("later", 1)});
  ASSERT_TRUE(wait_for_file_deliveries(10s));
  EXPECT_EQ(sends(), 2u);
}

TEST(OutboxLabel, FilesByLastComponentTextsByCharacters) {
  // 100 characters in 150 bytes: 50 of one byte, then 50 of two. A cut made by bytes and one made
  // by characters give different results.
  const std::string hundred = std::string(50, 'a') + [] {
    std::string s;
    for (int i = 0; i < 50; ++i) s += "\xC3\xA9";  // é, two bytes each
    return s;
  }();
  // Labels of texts stop at 60 characters: 50 times "a" and 10 times "é", which are the 20 bytes
  // taken from offset 50. A cut at 60 bytes would keep only 5 "é". File paths split at both kinds
  // of slash, and a path that ends in one has an empty label.
  const std::pair<OutboxItem, std::string> cases[] = {
      {OutboxText{hundred}, std::string(50, 'a') + std::string(hundred.substr(50, 20))},
      {OutboxClipboard{hundred, std::nullopt}, std::string(50, 'a') + std::string(hundred.substr(50, 20))},
      {OutboxFile{"C:\\Users\\me\\report.pdf"}, "report.pdf"},
      {OutboxFile{"/home/me/notes.txt"}, "notes.txt"},
      {OutboxFile{"/home/me/"}, ""},
      {OutboxFile{"bare"}, "bare"},
  };
  for (const auto& [item, label] : cases) EXPECT_EQ(outbox_label(item), label);
}

TEST_F(OutboxTest, FilesThatANewAttemptCanCureAreRetriedOnce) {
  run_host({{"PHONE1", "Ann", true}});
  // Two kinds of failure: "full" is refused by the phone and cannot be retried, the others fail on
  // this side with a reason that a new attempt can cure.
  sender([&](const OutboxItem& item) {
    const auto& path = std::get<OutboxFile>(item).path;
    if (path.ends_with("full")) return SendOutcome(SendFailure{"no_space: disk full", "no_space", false, "Ann"});
    return SendOutcome(SendFailure{"partial_unsafe: partial file changed", "partial_unsafe", true, ""});
  });
  const std::string unsafe = write_file("unsafe", 1);
  const std::string moved = write_file("moved", 1);
  deliver_outbox_item(app_, OutboxFile{write_file("full", 1)});
  deliver_outbox_item(app_, OutboxFile{unsafe});
  deliver_outbox_item(app_, OutboxFile{moved});
  const auto t = transfers();
  ASSERT_EQ(t.size(), 6u);
  // Each delivery reports "sending" and then "failed", so the failures are at 1, 3 and 5.
  const json full = t[1], first = t[3], gone = t[5];
  EXPECT_EQ(full["state"], "failed");
  EXPECT_EQ(full["reason"], "no_space");
  EXPECT_EQ(full["local"], false);
  EXPECT_EQ(full["retry"], false);
  EXPECT_EQ(full["peer"], "Ann") << "the row names the phone that refused";
  // An empty peer in the failure becomes null for the page.
  EXPECT_TRUE(first["peer"].is_null());
  EXPECT_EQ(first["reason"], "partial_unsafe");
  EXPECT_EQ(first["local"], true);
  EXPECT_EQ(first["retry"], true);
  // Removed only after its first attempt failed, so the retry is on offer but the file is no
  // longer there.
  std::filesystem::remove(moved);

  auto retry = [&](const json& id) { return rt_->invoke("main", "retry_send", R"({"id":)" + id.dump() + "}"); };
  const auto retry_gone = json(companion::t("error.retryGone")).dump();
  // A failure that was not marked for retry gets the same answer as one whose retry is used up.
  EXPECT_EQ(retry(full["id"])->json, retry_gone);
  const auto again = retry(first["id"]);
  EXPECT_EQ(again->kind, shell::PageAnswer::Kind::resolved);
  EXPECT_EQ(again->json, "null");
  // Three first attempts and one retry; the refused retry of "full" sent nothing.
  ASSERT_TRUE(wait_until([&] { return sends() == 4; }));
  EXPECT_EQ(sent_[3], OutboxItem(OutboxFile{unsafe}));
  // The retry adds two events, its "sending" and its "failed", to the six from before.
  ASSERT_TRUE(wait_until([&] { return transfers().size() == 8; }));
  EXPECT_GT(transfers().back()["id"], first["id"]) << "the new attempt has a new id";
  // An id can be retried once. The new attempt failed as well, but a further retry has to use its
  // new id.
  EXPECT_EQ(retry(first["id"])->json, retry_gone);
  EXPECT_EQ(retry(gone["id"])->json, json(companion::t("error.fileMoved")).dump());
  // The answer about the moved file used up the retry too, so asking again gives the other
  // message.
  EXPECT_EQ(retry(gone["id"])->json, retry_gone);
}

TEST_F(OutboxTest, TheDeliveredToastNamesTheConnectedPhonesInPairingOrder) {
  // Bob is paired but not connected, so the toast leaves him out and reads "Ann, Cy".
  run_host({{"P1", "Ann", true}, {"P2", "Bob", false}, {"P3", "Cy", true}});
  const std::string to = companion::t_with("notify.delivered.to", {{"names", "Ann, Cy"}});
  const std::string title = companion::t("notify.delivered");
  deliver_outbox_item(app_, OutboxText{"hi there"});
  EXPECT_TRUE(has_toast(title, companion::t_with("notify.delivered.detail", {{"to", to}, {"what", "hi there"}})));
  deliver_outbox_item(app_, OutboxFile{write_file("data.bin", 2500)});
  // For a file the toast gives the size, where a text gives its label.
  EXPECT_TRUE(has_toast(
      title, companion::t_with("notify.delivered.detail", {{"to", to}, {"what", companion::format_size(2500)}})));
  deliver_outbox_item(app_, OutboxFile{(dir_.path() / "never-there").string()});
  EXPECT_TRUE(has_toast(title, to)) << "a file whose size cannot be read names only the phones";
}

// Cancel takes an item out wherever it is: waiting for a phone, waiting its
// turn behind another file, or being sent (the send is stopped). Each ends
// as "cancelled", never as queued or failed, and nothing of it is kept.
TEST_F(OutboxTest, CancelTakesAnItemOutWhereverItIs) {
  auto id_of = [&](const std::string& label) -> std::optional<std::uint64_t> {
    for (const auto& t : transfers()) {
      if (t["label"] == label) return t["id"].get<std::uint64_t>();
    }
    return std::nullopt;
  };
  // Waiting for a phone.
  deliver_outbox_item(app_, OutboxText{"for later"});
  // There is no host yet, so the text went into the queue.
  ASSERT_TRUE(id_of("for later"));
  ASSERT_TRUE(cancel_send(app_, *id_of("for later")));
  EXPECT_EQ(states_of(*id_of("for later")), (std::vector<std::string>{"queued", "cancelled"}));
  EXPECT_EQ(rt_->invoke("main", "outbox")->json, "[]");
  EXPECT_EQ(events("velkrin://outbox").back(), 0);

  // Being sent, and one behind it.
  run_host({{"PHONE1", "Ann", true}});
  std::promise<void> stopped;
  std::shared_future<void> stop_seen = stopped.get_future().share();
  sender([&](const OutboxItem& item) {
    if (std::get<OutboxFile>(item).path.ends_with("big")) {
      // The fake is not told about the cancel. It stays here until the test lets it go, so its
      // outcome arrives after cancel_send has returned.
      stop_seen.wait();
      return SendOutcome(SendNoPhone{});  // as a stopped send ends: no phone took it
    }
    return SendOutcome(SendDelivered{});
  });
  spawn_delivery(app_, OutboxFile{write_file("big", 3)});
  // Waits until "big" is being sent, so that the two files after it have to line up behind it.
  ASSERT_TRUE(wait_until([&] { return id_of("big") && states_of(*id_of("big")) == std::vector<std::string>{"sending"}; }));
  spawn_delivery(app_, OutboxFile{write_file("behind", 3)});
  spawn_delivery(app_, OutboxFile{write_file("last", 3)});
  ASSERT_TRUE(wait_until([&] { return id_of("behind") && id_of("last"); }));
  ASSERT_TRUE(cancel_send(app_, *id_of("behind")));
  ASSERT_TRUE(cancel_send(app_, *id_of("big")));
  stopped.set_value();
  ASSERT_TRUE(wait_for_file_deliveries(10s));
  EXPECT_EQ(states_of(*id_of("big")), (std::vector<std::string>{"sending", "cancelled"}));
  EXPECT_EQ(states_of(*id_of("behind")), (std::vector<std::string>{"next", "cancelled"}));
  EXPECT_EQ(states_of(*id_of("last")), (std::vector<std::string>{"next", "sending", "delivered"}));
  // SendNoPhone would normally put the item in the queue; the cancel takes precedence over it.
  EXPECT_EQ(rt_->invoke("main", "outbox")->json, "[]") << "a stopped send does not wait for a phone";
  // The two sends are "big" and "last".
  EXPECT_EQ(sends(), 2u) << "the file cancelled while it waited was never sent";

  // Once it has ended there is nothing to cancel.
  const auto ended = cancel_send(app_, *id_of("last"));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), companion::t("error.sendEnded"));
}

}  // namespace
}  // namespace velkrin::app
