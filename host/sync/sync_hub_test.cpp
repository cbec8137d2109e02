/*
 * Exercises a hub's clip pruning, commits, compaction, snapshots and saving by putting operations
 * into its replica and checking the visible items, the operation logs, the raised statuses or the
 * file on disk. HubRig supplies an adjustable clock, the list of paired phones and an event sink
 * that records statuses. Its helpers edit the replica under hub->mutex without a commit, while hub
 * functions such as record_history_item are called without that lock and commit by themselves.
 * Tests that read the store back first flush the saver or destroy the hub, since writes run in the
 * background.
 */
#include "host/sync/sync_hub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "companion/sync/apply.h"
#include "companion/sync/note_body.h"
#include "companion/sync/notes.h"
#include "companion/sync/replica_json.h"
#include "companion/sync/sync_messages.h"
#include "core/session/session_test_util.h"
#include "host/sync/hub_updates.h"
#include "platform/testing/fault_file_system.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::host {
namespace {

namespace sync = companion::sync;
using session::testkit::SessionRig;

// One day in the clock's milliseconds: 24 * 60 * 60 * 1000.
constexpr std::uint64_t kHubDay = 86'400'000;
constexpr std::uint64_t kHubNow = 1'760'000'000'000;  // an ordinary present

// A hub on an injected clock that records the events it raises.
struct HubRig {
  // Shared with the hub's callback, so a test can move time after the hub is built; atomic because
  // the hub may read it from another thread.
  std::shared_ptr<std::atomic<std::uint64_t>> clock = std::make_shared<std::atomic<std::uint64_t>>(kHubNow);
  std::shared_ptr<std::vector<std::string>> statuses = std::make_shared<std::vector<std::string>>();
  // The inner optional tells "known" from "unknown": nullopt means the paired phones cannot be
  // told, which is not the same as an empty list. By default one phone is paired.
  std::shared_ptr<std::optional<std::vector<std::string>>> paired =
      std::make_shared<std::optional<std::vector<std::string>>>(std::vector<std::string>{"PHONE"});
  // Guards statuses, since events can be raised from several threads, such as the four writers of
  // the concurrent commit test.
  std::shared_ptr<std::mutex> events_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<SyncHub> hub;

  explicit HubRig(std::shared_ptr<sync::ReplicaFile> file = nullptr) {
    SyncHubParts parts;
    parts.file = std::move(file);
    parts.pc_name = "Desk";
    parts.now_ms = [c = clock] { return c->load(); };
    parts.paired_devices = [p = paired] { return *p; };
    parts.events = std::make_shared<const std::function<void(HostEvent)>>(
        [s = statuses, m = events_mutex](HostEvent e) {
          if (auto* ev = std::get_if<events::Sync>(&e)) {
            std::lock_guard lock(*m);
            // Statuses with a peer_id, such as "syncing" or "off", come from the session code,
            // which these tests do not run. A Sync event seen here must concern the whole store.
            EXPECT_FALSE(ev->peer_id.has_value());
            s->push_back(ev->status);
          }
        });
    hub = std::make_shared<SyncHub>(std::move(parts));
  }

  // A clip used at the given time; pinned when asked. Gives its id.
  std::string clip(const std::string& text, std::uint64_t used, bool pinned = false) {
    // Writes straight into the replica, so no event is raised and nothing is saved. A test can
    // therefore count the commits of the call it examines without subtracting its own setup.
    std::lock_guard lock(hub->mutex);
    sync::ClipCapture capture;
    capture.kind = "text";
    capture.text = text;
    auto id = sync::record_clip(hub->replica, capture, "Desk", "pc", "copy", used);
    // Two layers to check: the call succeeded, and it gave an id.
    EXPECT_TRUE(id && *id);
    if (pinned) {
      // Pinning is a second operation on the same record, so a pinned clip takes two places in the
      // log.
      sync::Fields f{{std::string(sync::field::kPinned), true}};
      EXPECT_TRUE(sync::local_op(hub->replica, sync::kClipNamespace, **id, std::move(f), std::nullopt, used));
    }
    return **id;
  }

  std::vector<std::string> visible() {
    std::vector<std::string> texts;
    for (const auto& item : hub->clip_items_snapshot()) texts.push_back(item.text);
    // Sorted so that expectations do not depend on the order of the history; the binary search in
    // a later test relies on it too.
    std::sort(texts.begin(), texts.end());
    return texts;
  }

  void ready_peer(const std::string& device, sync::StreamsSummary reported,
                  std::shared_ptr<session::SessionHandle> session = nullptr) {
    // Puts a phone directly into the state a handled hello leaves, without exchanging frames. An
    // existing entry for the device is replaced. Without a session the entry still counts as a
    // ready phone, but there is nothing to send through.
    std::lock_guard lock(hub->mutex);
    SyncPeerEntry entry;
    entry.sync.ready = true;
    entry.sync.reported = std::move(reported);
    entry.sync.namespaces = {"clip", "note"};
    // A commit sends what lies beyond `sent`, so starting it at the phone's own statement makes
    // the next batch begin right after what the phone holds.
    entry.sync.sent = entry.sync.reported;
    entry.sync.session_no = hub->next_session_no++;
    entry.session = std::move(session);
    hub->peers[device] = std::move(entry);
  }

  // What a phone holding everything would report.
  sync::StreamsSummary everything() {
    std::lock_guard lock(hub->mutex);
    // Counts taken now: operations added afterwards are not covered, so call this after the setup
    // is complete.
    return sync::streams_summary(hub->replica.streams, {"clip", "note"});
  }
};

// The count rule ranks unpinned items by time of use: with a limit of 2, "a" and "b" stay and "p"
// takes no place. With 30 days, "c" at 40 days and "z" at time 0 go, while "p" stays at 100 days.
TEST(SyncHubPrune, CountAndAgeRulesSkipPinnedItems) {
  struct Case {
    const char* name;
    std::uint64_t max_items, max_days;
    std::uint64_t now;
    std::vector<std::string> kept;  // visible texts afterwards, sorted
  };
  // Items: "p" pinned and old; "a" used now-1d, "b" now-2d, "c" now-40d, "z" used 0.
  const std::vector<Case> cases = {
      {"max_items 0 keeps only pinned", 0, 365, kHubNow, {"p"}},
      {"count rule keeps the newest two", 2, 365, kHubNow, {"a", "b", "p"}},
      {"age rule drops the 40-day-old and the unused", 500, 30, kHubNow, {"a", "b", "p"}},
      {"a cutoff before the epoch leaves only the count rule", 500, 30, 20 * kHubDay, {"a", "b", "c", "p", "z"}},
      {"max_days too large to multiply", 500, UINT64_MAX, kHubNow, {"a", "b", "c", "p", "z"}},
      {"max_days just beyond the 64-bit product", 500, UINT64_MAX / kHubDay + 1, kHubNow, {"a", "b", "c", "p", "z"}},
  };
  // The last case is the smallest max_days whose product with kHubDay passes 64 bits. Wrapped,
  // 213503982335 days would become 34448384 ms, under ten hours, and even "a" from yesterday would
  // be dropped; an overflowing limit must instead mean no age limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HubRig rig;
    const std::uint64_t now = c.now;
    // Clamped at 0 because the subtraction is unsigned. With now at day 20, at(40) would otherwise
    // wrap to a time far in the future.
    const auto at = [now](std::uint64_t days_ago) { return now > days_ago * kHubDay ? now - days_ago * kHubDay : 0; };
    rig.clip("p", at(100), true);
    rig.clip("a", at(1));
    rig.clip("b", at(2));
    rig.clip("c", at(40));
    rig.clip("z", 0);
    rig.hub->settings.max_items = c.max_items;
    rig.hub->settings.max_days = c.max_days;
    // The clips carry explicit times, so the clock matters from here on: the age cutoff is worked
    // out from it.
    rig.clock->store(now);
    rig.hub->prune_clip_history();
    EXPECT_EQ(rig.visible(), c.kept);
    EXPECT_EQ(*rig.statuses, std::vector<std::string>{"changed"}) << "pruning always ends in one commit";
  }
}

TEST(SyncHubPrune, FiveHundredUnpinnedFitAndTheOldestOfFiveHundredAndOneGoes) {
  HubRig rig;
  // These are far past the 30-day limit and come on top of the 500, so the expected total is 503.
  for (int i = 0; i < 3; ++i) rig.clip("pinned " + std::to_string(i), kHubNow - 1000 * kHubDay, true);
  // Used between 1000 and 501 ms ago, well inside the age limit, so that the count rule alone
  // decides.
  for (int i = 0; i < 500; ++i) rig.clip("item " + std::to_string(i), kHubNow - 1000 + i);
  rig.hub->settings.max_items = 500;
  rig.hub->settings.max_days = 30;
  rig.hub->prune_clip_history();
  EXPECT_EQ(rig.visible().size(), 503u);

  // Added last but used 4 seconds before "item 0": it must go by its time of use, not by its order
  // of arrival.
  rig.clip("oldest", kHubNow - 5000);
  rig.hub->prune_clip_history();
  const auto kept = rig.visible();
  EXPECT_EQ(kept.size(), 503u);
  EXPECT_FALSE(std::binary_search(kept.begin(), kept.end(), std::string("oldest")));
}

// A phone's end decoded from the frames it is sent.
std::vector<sync::Op> read_ops(SessionRig& phone) {
  // Takes one frame, hence one batch. A function that returns a value cannot use ASSERT, so a
  // failure gives an empty list and the caller's size check stops the test.
  auto frame = phone.phone.read();
  EXPECT_TRUE(frame);
  if (!frame) return {};
  EXPECT_EQ(frame->type, sync::kSyncOpsFrame);
  auto message = sync::decode_sync_message(frame->type, frame->payload);
  EXPECT_TRUE(message);
  if (!message) return {};
  return std::get<sync::SyncOps>(*message).ops;
}

TEST(SyncHubCommit, ReadyPhonesGetTheNewOpsAndTheUiHearsChangedEvenWhenTheSaveFails) {
  platform::testing::TempDir dir{"velkrin_sync_hub"};
  // The folder's place is taken by a file: every save fails.
  platform::testing::write_file(dir.path() / "sync", "not a folder");
  HubRig rig(std::make_shared<sync::ReplicaFile>(dir.path() / "sync" / "replica.json", nullptr));
  SessionRig phone;
  phone.start();
  // The phone states that it holds nothing in either namespace, so the first operation is already
  // news to it.
  rig.ready_peer("PHONE", {{"clip", {}}, {"note", {}}}, phone.accepted->session);

  // The surrounding spaces and the kind "text" are deliberate: the stored clip is expected trimmed
  // and classed as a link.
  record_history_item(*rig.hub, "  https://example.org/a  ", std::nullopt, "Desk", "pc", "text");
  const auto ops = read_ops(phone);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].d, rig.hub->replica.device);
  EXPECT_EQ(ops[0].n, 1u);
  EXPECT_EQ(std::get<std::string>(ops[0].f.at("text")), "https://example.org/a");
  EXPECT_EQ(std::get<std::string>(ops[0].f.at("kind")), "link");
  EXPECT_EQ(*rig.statuses, std::vector<std::string>{"changed"});
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sync" / "replica.json"));

  // The next change sends only what is new.
  record_history_item(*rig.hub, "second", std::nullopt, "Desk", "pc", "text");
  const auto next = read_ops(phone);
  ASSERT_EQ(next.size(), 1u);
  // The phone has not answered the first batch, so its reported count is still empty. Operation 1
  // is left out because the hub goes by what it has sent.
  EXPECT_EQ(next[0].n, 2u);
}

// Four threads make 160 changes, each with its own text. Were an older snapshot written after a
// newer one, the loaded log would be shorter than the live one.
TEST(SyncHubCommit, ConcurrentCommitsLeaveTheNewestReplicaOnDisk) {
  platform::testing::TempDir dir{"velkrin_sync_hub"};
  HubRig rig(std::make_shared<sync::ReplicaFile>(sync::replica_path(dir.path()), nullptr));
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&rig, t] {
      for (int i = 0; i < 40; ++i) {
        record_history_item(*rig.hub, "t" + std::to_string(t) + " " + std::to_string(i), std::nullopt, "Desk", "pc",
                            "text");
      }
    });
  }
  // All changes must be in before the flush, or the file could rightly lag behind the replica.
  for (auto& w : writers) w.join();
  ASSERT_TRUE(rig.hub->flush_saves(std::chrono::seconds(30)));
  const auto loaded = sync::load_sync_store(dir.path(), nullptr);
  std::lock_guard lock(rig.hub->mutex);
  EXPECT_EQ(loaded.replica.streams.at("clip").logs, rig.hub->replica.streams.at("clip").logs);
  // The clock is stored as well, so that a reloaded replica continues from the same time.
  EXPECT_EQ(loaded.replica.clock, rig.hub->replica.clock);
}

// A note created at `at` and deleted at `at`; gives its id.
std::string deleted_note(HubRig& rig, const std::string& title, std::uint64_t at) {
  // Leaves two operations in the log, the creation and, one millisecond later, the deletion. The
  // record itself remains as a tombstone until a compaction removes it.
  const std::string id = sync::new_record_id();
  std::lock_guard lock(rig.hub->mutex);
  EXPECT_TRUE(sync::new_note(rig.hub->replica, id, title, "body of " + title, "none", at));
  EXPECT_TRUE(sync::delete_note(rig.hub->replica, id, at + 1));
  return id;
}

// A live view into the replica, not a copy, and it takes no lock. Copy what must be compared with
// a later state.
const sync::Stream& notes(HubRig& rig) { return rig.hub->replica.streams.at("note"); }

TEST(SyncHubCompact, OldTombstonesGoOnlyAgainstTheOnePairedPhoneThatHoldsThem) {
  HubRig rig;
  // 91 and 89 days lie on either side of the age limit, so one tombstone is due and the other is
  // not.
  const std::string old_id = deleted_note(rig, "old", kHubNow - 91 * kHubDay);
  const std::string recent_id = deleted_note(rig, "recent", kHubNow - 89 * kHubDay);
  rig.ready_peer("PHONE", rig.everything());
  const sync::OpLog before = notes(rig).logs.at(rig.hub->replica.device);

  rig.hub->compact();
  EXPECT_FALSE(notes(rig).records.contains(old_id));
  EXPECT_TRUE(notes(rig).records.contains(recent_id));
  const auto& after = notes(rig).logs.at(rig.hub->replica.device);
  // Operations are voided in place and never taken out: phones report how many they hold per
  // device, so a shifted number would make such a count cover different operations.
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t k = 0; k < after.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(after[k].stamp(), before[k].stamp());
    EXPECT_EQ(after[k].n, before[k].n);
    EXPECT_EQ(after[k].is_void(), before[k].r == old_id) << "the removed record's ops, and only they, are void";
    if (after[k].is_void()) {
      EXPECT_TRUE(after[k].f.empty());
    }
  }
  EXPECT_TRUE(rig.statuses->empty()) << "compaction raises nothing";
}

TEST(SyncHubCompact, NothingIsCompactedUnlessOnePhoneSpeaksForAll) {
  struct Case {
    const char* name;
    std::vector<std::string> ready;
    std::optional<std::vector<std::string>> paired;
  };
  // The last two cases have one ready phone that holds everything, yet another paired phone may
  // still lack the deletion. A voided operation has no fields left to tell it.
  const std::vector<Case> cases = {
      {"no ready phone", {}, std::vector<std::string>{"PHONE"}},
      {"two ready phones", {"PHONE", "OTHER"}, std::vector<std::string>{"PHONE", "OTHER"}},
      {"another paired phone is away", {"PHONE"}, std::vector<std::string>{"PHONE", "OTHER"}},
      {"the paired phones are unknown", {"PHONE"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HubRig rig;
    *rig.paired = c.paired;
    // Well past the age limit, so that nothing but the phone condition can hold the tombstone
    // back.
    deleted_note(rig, "old", kHubNow - 200 * kHubDay);
    for (const auto& d : c.ready) rig.ready_peer(d, rig.everything());
    const sync::Replica before = rig.hub->replica;
    rig.hub->compact();
    // Compares the whole replica, so a trimmed or voided operation fails the test as much as a
    // removed record.
    EXPECT_EQ(rig.hub->replica, before);
  }
}

TEST(SyncHubCompact, ARecordStaysWhileThePhoneLacksItsNewestOpButHeldOpsAreTrimmed) {
  HubRig rig;
  const std::string id = sync::new_record_id();
  // Old enough to be removed on age alone; the operation missing on the phone is what must protect
  // the record.
  const std::uint64_t t0 = kHubNow - 100 * kHubDay;
  {
    std::lock_guard lock(rig.hub->mutex);
    // Op 1 writes body and title; op 2 retitles; op 3 and 4 rewrite the body,
    // so op 1's body version is neither a head nor a head's parent.
    ASSERT_TRUE(sync::new_note(rig.hub->replica, id, "first", "one", "none", t0));
    ASSERT_TRUE(sync::set_note_field(rig.hub->replica, id, "title", std::string("second"), t0 + 1));
    // Naming the current heads as parents makes each save follow the last. The body chain is
    // operation 1, then 3, then 4, with a single head.
    ASSERT_TRUE(sync::save_note_body(rig.hub->replica, id, sync::head_stamps(*notes(rig).records.at(id)), "two", t0 + 2));
    ASSERT_TRUE(sync::save_note_body(rig.hub->replica, id, sync::head_stamps(*notes(rig).records.at(id)), "three", t0 + 3));
    ASSERT_TRUE(sync::delete_note(rig.hub->replica, id, t0 + 4));
  }
  const auto& log = notes(rig).logs.at(rig.hub->replica.device);
  ASSERT_EQ(log.size(), 5u);
  // The phone holds all but the deletion.
  rig.ready_peer("PHONE", {{"note", {{rig.hub->replica.device, 4}}}});
  // Copied, since `log` refers to the live log and shows the compacted state afterwards. Index k
  // holds operation k + 1, so this is operation 5.
  const auto deletion = log[4];
  const auto newest_body = log[3];
  ASSERT_TRUE(log[0].p.has_value()) << "a body write names its parents, even none";

  rig.hub->compact();
  ASSERT_TRUE(notes(rig).records.contains(id)) << "the phone has not seen the deletion";
  // Op 1: its title was overwritten and its body version dropped out; only
  // "created" is current, and without a body it needs no parents.
  std::vector<std::string> kept;
  for (const auto& [name, value] : log[0].f) kept.push_back(name);
  EXPECT_EQ(kept, std::vector<std::string>{"created"});
  EXPECT_FALSE(log[0].p.has_value());
  // One current field is enough to keep an operation from being voided.
  EXPECT_FALSE(log[0].is_void());
  // Op 2: the title is current.
  EXPECT_EQ(log[1].f.size(), 1u);
  EXPECT_TRUE(log[1].f.contains("title"));
  // Op 4: the current body keeps its parents.
  EXPECT_EQ(log[3], newest_body);
  // Op 5: not held by the phone, untouched.
  EXPECT_EQ(log[4], deletion);
}

// The saver writes a snapshot while the replica goes on changing. The
// snapshot shares records and operations with the replica, so a change that
// altered one in place instead of a copy would reach the file being written.
TEST(SyncHubSnapshot, NoLaterChangeReachesATakenSnapshot) {
  HubRig rig;
  // First: the clock stamps later operations no earlier than it has been.
  const std::string old_id = deleted_note(rig, "old", kHubNow - 91 * kHubDay);
  rig.clip("copied twice", kHubNow - 2000);
  const auto first = hub_note_save_body(*rig.hub, "note-1", "first", {});
  ASSERT_TRUE(first);

  // snapshot_locked needs the mutex held. It is released right after, because the hub calls below
  // take it themselves.
  std::unique_lock lock(rig.hub->mutex);
  const sync::Replica snapshot = rig.hub->snapshot_locked().first;
  lock.unlock();
  // Text shares nothing with the replica. Comparing with a second copy would miss a change made in
  // place, as both copies would show it.
  const std::string taken = sync::replica_to_json(snapshot);

  // A body, a field, a clip record written again, and a compaction that
  // drops a record, voids its operations and trims another's fields.
  ASSERT_TRUE(hub_note_save_body(*rig.hub, "note-1", "second", *first));
  ASSERT_TRUE(hub_note_set_field(*rig.hub, "note-1", "title", std::string("renamed")));
  rig.clip("copied twice", kHubNow - 1000);
  // The phone must hold everything, including the edits just made, or the compaction would leave
  // those operations alone.
  rig.ready_peer("PHONE", rig.everything());
  rig.hub->compact();

  EXPECT_EQ(sync::replica_to_json(snapshot), taken);
  lock.lock();
  EXPECT_FALSE(notes(rig).records.contains(old_id)) << "the compaction ran";
  EXPECT_TRUE(snapshot.streams.at("note").records.contains(old_id));
  // Shows that the live replica did change; without that, an unchanged snapshot would prove
  // nothing.
  EXPECT_NE(sync::replica_to_json(rig.hub->replica), taken);
}

}  // namespace
}  // namespace velkrin::host

namespace velkrin::host {
namespace {

// A seal that a test can undo: the bytes reversed.
sync::StoreSeal reversing_seal() {
  // Readable plain text would not survive this, so a load succeeds only if sealing and unsealing
  // are both applied.
  return std::make_shared<const sync::StoreSealFn>(
      [](ByteView b) -> std::expected<Bytes, std::string> { return Bytes(b.rbegin(), b.rend()); });
}

std::optional<std::string> note_body_of(const sync::Replica& replica, const std::string& id) {
  for (const auto& item : sync::note_items(replica.streams)) {
    if (item.id == id) return item.body;
  }
  return std::nullopt;
}

TEST(SyncHubSaving, AHundredQuickEditsThenQuitLeaveTheLastOnDiskInTheSealedForm) {
  platform::testing::TempDir dir{"velkrin_sync_hub"};
  // Held by pointer so that the hub can be destroyed in the middle of the test, before the file is
  // read.
  auto rig = std::make_unique<HubRig>(
      std::make_shared<sync::ReplicaFile>(sync::replica_path(dir.path()), reversing_seal()));
  std::vector<sync::Stamp> heads;
  for (int i = 1; i <= 100; ++i) {
    auto saved = hub_note_save_body(*rig->hub, "note-1", "edit " + std::to_string(i), heads);
    ASSERT_TRUE(saved);
    // The next edit names these heads as its parents, so the hundred edits form one line of
    // versions instead of competing ones.
    heads = *saved;
  }
  const auto counts = rig->hub->save_counts();
  // Counts the snapshots handed to the saver, one per edit. How many of them reach the disk is
  // left open.
  EXPECT_EQ(counts.submitted, 100u);
  // Quitting: the hub goes, and its last snapshot is written on the way.
  rig.reset();

  const std::string file = platform::testing::read_file(sync::replica_path(dir.path()));
  // The mark reads forwards, so it stands outside the reversed bytes.
  EXPECT_EQ(file.substr(0, 4), "VKS1");
  const auto unseal = reversing_seal();  // reversing is its own inverse
  const auto loaded = sync::load_sync_store(dir.path(), unseal);
  EXPECT_FALSE(loaded.set_aside);
  EXPECT_EQ(note_body_of(loaded.replica, "note-1"), "edit 100");
}

TEST(SyncHubSaving, AFailingDiskIsRetriedWithTheNextChangeAndReportedOnlyWhenItKeepsFailing) {
  platform::testing::TempDir dir{"velkrin_sync_hub"};
  // Declared before the rig and so destroyed after it: the hub may still write while it goes.
  platform::testing::FaultFileSystem disk;
  auto broken = std::make_shared<std::atomic<bool>>(true);
  disk.set_fault([broken](platform::testing::FileStep step, const std::filesystem::path&) {
    // Failing at the rename lets the earlier steps pass, but the finished file never gets its
    // final name.
    return *broken && step == platform::testing::FileStep::rename ? std::make_error_code(std::errc::io_error)
                                                                   : std::error_code{};
  });
  HubRig rig(std::make_shared<sync::ReplicaFile>(sync::replica_path(dir.path()), nullptr, false, disk));
  const auto not_saved = [&] {
    std::lock_guard lock(*rig.events_mutex);
    return std::count(rig.statuses->begin(), rig.statuses->end(), "not_saved");
  };

  // One change: its write and the flush's second try fail; not yet reported.
  record_history_item(*rig.hub, "first", std::nullopt, "Desk", "pc", "text");
  EXPECT_FALSE(rig.hub->flush_saves(std::chrono::seconds(30)));
  EXPECT_EQ(not_saved(), 0);
  // The next change is written again, fails again: now the page hears it, once.
  record_history_item(*rig.hub, "second", std::nullopt, "Desk", "pc", "text");
  EXPECT_FALSE(rig.hub->flush_saves(std::chrono::seconds(30)));
  EXPECT_EQ(not_saved(), 1);
  // Two changes, each with its own failed write and one failed retry by the flush: 2 * 2 = 4.
  EXPECT_EQ(rig.hub->save_counts().failed, 4u);
  EXPECT_FALSE(std::filesystem::exists(sync::replica_path(dir.path())));

  // The disk heals: the next change writes everything.
  *broken = false;
  record_history_item(*rig.hub, "third", std::nullopt, "Desk", "pc", "text");
  ASSERT_TRUE(rig.hub->flush_saves(std::chrono::seconds(30)));
  const auto loaded = sync::load_sync_store(dir.path(), nullptr);
  std::vector<std::string> texts;
  for (const auto& item : sync::clip_items(loaded.replica.streams)) texts.push_back(item.text);
  std::sort(texts.begin(), texts.end());
  // A snapshot holds the whole replica, so the third write also brings the two changes that failed
  // before.
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(not_saved(), 1);
}

}  // namespace
}  // namespace velkrin::host
