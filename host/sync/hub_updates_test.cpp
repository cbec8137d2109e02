/*
 * Drives the updates against hubs kept in memory with no phones, on a clock the tests move by
 * hand. Each test builds its own Rig, makes its calls and reads back the lists, the PC's own log
 * or the record itself. A rise in own_ops means an operation was written, a rise in changed means
 * a commit ran; the two are checked apart because a call that writes nothing still commits.
 */
#include "host/sync/hub_updates.h"

#include <gtest/gtest.h>

#include <atomic>

#include "companion/sync/note_body.h"
#include "companion/sync/notes.h"

namespace velkrin::host {
namespace {

namespace sync = companion::sync;

constexpr std::uint64_t kUpdatesNow = 1'760'000'000'000;

sync::ClipCapture text_capture(std::string text) {
  sync::ClipCapture c;
  c.kind = "text";
  c.text = std::move(text);
  return c;
}

struct Rig {
  std::shared_ptr<std::atomic<std::uint64_t>> clock = std::make_shared<std::atomic<std::uint64_t>>(kUpdatesNow);
  std::shared_ptr<std::atomic<int>> changed = std::make_shared<std::atomic<int>>(0);
  // The functions given to the hub capture clock and changed, so both must be declared above it:
  // members are built in declaration order. Without a file nothing is saved, and emit runs the
  // sink on the calling thread, so the count is right as soon as a call returns.
  SyncHub hub{[this] {
    SyncHubParts parts;
    parts.pc_name = "Desk";
    parts.now_ms = [c = clock] { return c->load(); };
    parts.events = std::make_shared<const std::function<void(HostEvent)>>([c = changed](HostEvent e) {
      if (auto* s = std::get_if<events::Sync>(&e); s && s->status == "changed") ++*c;
    });
    return parts;
  }()};

  // Counts what this replica's own device logged in ns, 0 before its first operation. Takes
  // hub.mutex itself, so the caller must not hold it.
  std::size_t own_ops(std::string_view ns) {
    std::lock_guard lock(hub.mutex);
    const auto stream = hub.replica.streams.find(std::string(ns));
    if (stream == hub.replica.streams.end()) return 0;
    const auto log = stream->second.logs.find(hub.replica.device);
    return log == stream->second.logs.end() ? 0 : log->second.size();
  }
  sync::NoteItem note(const std::string& id) {
    for (auto& n : hub.note_items_snapshot()) {
      if (n.id == id) return n;
    }
    // ASSERT macros cannot be used in a function that returns a value, so the failure is noted and
    // an empty item lets the test go on.
    ADD_FAILURE() << "no note " << id;
    return {};
  }
};

TEST(HubUpdates, TheSameTextTwiceRefreshesOneRecord) {
  Rig rig;
  record_history_item(rig.hub, "hello", std::nullopt, "Phone A", "iphone", "text");
  rig.clock->store(kUpdatesNow + 5000);
  // Neither the added HTML nor the other source makes a second record; the later call's src, via
  // and time replace the first's.
  record_history_item(rig.hub, "hello", std::string("<b>hello</b>"), "Phone B", "iphone", "paste");
  const auto items = rig.hub.clip_items_snapshot();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].src, "Phone B");
  EXPECT_EQ(items[0].via, "paste");
  EXPECT_EQ(items[0].used, static_cast<std::int64_t>(kUpdatesNow + 5000));
  EXPECT_EQ(*rig.changed, 2);
}

// The history's limit holds as items come, not only at the regular prune:
// the oldest unpinned items beyond it are marked pruned at once.
TEST(HubUpdates, TheHistoryLimitHoldsOnEveryNewItem) {
  Rig rig;
  auto settings = rig.hub.sync_settings_snapshot();
  settings.max_items = 50;
  rig.hub.replace_settings(settings);
  for (int i = 0; i < 60; ++i) {
    // One millisecond apart, so the order by last use is clear. Item 50 is the first over the
    // limit and pushes out item 0; item 59 pushes out item 9, which leaves 10 to 59.
    rig.clock->store(kUpdatesNow + static_cast<std::uint64_t>(i));
    record_history_item(rig.hub, "item " + std::to_string(i), std::nullopt, "Phone", "iphone", "text");
  }
  const auto items = rig.hub.clip_items_snapshot();
  ASSERT_EQ(items.size(), 50u);
  EXPECT_EQ(items.front().text, "item 59");
  EXPECT_EQ(items.back().text, "item 10");
}

TEST(HubUpdates, BlankTextRecordsNothingButStillCommits) {
  Rig rig;
  record_history_item(rig.hub, " \t\n ", std::nullopt, "Phone", "iphone", "text");
  EXPECT_TRUE(rig.hub.clip_items_snapshot().empty());
  EXPECT_EQ(*rig.changed, 1);
}

TEST(HubUpdates, CopyingAnItemBackMovesItToTheTopAsAPcCopy) {
  Rig rig;
  record_history_item(rig.hub, "older", std::nullopt, "Phone", "iphone", "text");
  rig.clock->store(kUpdatesNow + 10);
  record_history_item(rig.hub, "newer", std::nullopt, "Phone", "iphone", "text");
  rig.clock->store(kUpdatesNow + 20);
  // Recorded at +20 ms, the old text passes "newer" from +10 ms and keeps its single record.
  const auto id = record_pc_copy(rig.hub, text_capture("older"), rig.hub.pc_name);
  ASSERT_TRUE(id);
  const auto items = rig.hub.clip_items_snapshot();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, *id);
  EXPECT_EQ(items[0].text, "older");
  EXPECT_EQ(items[0].src, "Desk");
  EXPECT_EQ(items[0].from, "pc");
  EXPECT_EQ(items[0].via, "copy");
  EXPECT_FALSE(record_pc_copy(rig.hub, text_capture("   "), "Desk"));
}

TEST(HubUpdates, SavingAnUnchangedBodyOnTheCurrentHeadsWritesNothing) {
  Rig rig;
  const std::string id = "0b7f3c1e-2a4d-4c8e-9f10-1234567890ab";
  auto first = hub_note_save_body(rig.hub, id, "line one\n", {});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->front().device, rig.hub.replica.device);
  EXPECT_EQ(rig.note(id).heads, *first);
  const std::size_t ops = rig.own_ops("note");

  auto again = hub_note_save_body(rig.hub, id, "line one\n", *first);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(rig.own_ops("note"), ops) << "no operation for an unchanged body";
  EXPECT_EQ(*rig.changed, 2) << "the unchanged save still commits";

  // The heads one save returns are the base of the next; again still equals the first save's
  // heads.
  auto edited = hub_note_save_body(rig.hub, id, "line two\n", *again);
  ASSERT_TRUE(edited);
  EXPECT_NE(*edited, *first);
  EXPECT_EQ(rig.note(id).body, "line two\n");
}

TEST(HubUpdates, TheSameTextOnStaleHeadsIsANewVersionThatMerges) {
  Rig rig;
  const std::string id = "1b7f3c1e-2a4d-4c8e-9f10-1234567890ab";
  auto base = hub_note_save_body(rig.hub, id, "a\nb\nc\n", {});
  ASSERT_TRUE(base);
  // Another edit lands first on the same base.
  auto other = hub_note_save_body(rig.hub, id, "A\nb\nc\n", *base);
  ASSERT_TRUE(other);
  // The editor still holds the base heads and saves text equal to the current one.
  auto mine = hub_note_save_body(rig.hub, id, "A\nb\nc\n", *base);
  ASSERT_TRUE(mine);
  // The base is no longer the current head, so the equal text did not count as unchanged.
  EXPECT_NE(*mine, *base);
  // The replica is read directly from here on, so no hub call that locks mutex may follow in this
  // scope.
  std::lock_guard lock(rig.hub.mutex);
  const auto& record = *rig.hub.replica.streams.at("note").records.at(id);
  const auto heads = sync::body_heads(record);
  EXPECT_EQ(heads.size(), 2u) << "two versions from the one base";
  for (const auto& h : heads) EXPECT_EQ(h.get().p, *base);
}

TEST(HubUpdates, ABodyOverTheLimitIsCutAtACharacterBoundary) {
  Rig rig;
  const std::string id = "2b7f3c1e-2a4d-4c8e-9f10-1234567890ab";
  // 262,143 ASCII bytes and a two-byte character across the limit.
  const std::string body = std::string(kNoteBodyLimit - 1, 'x') + "\xc3\xa9" + "tail";
  ASSERT_TRUE(hub_note_save_body(rig.hub, id, body, {}));
  // A cut at exactly 262,144 bytes would keep half of the character, so it is dropped whole and
  // 262,143 bytes remain.
  EXPECT_EQ(rig.note(id).body, std::string(kNoteBodyLimit - 1, 'x'));
}

TEST(HubUpdates, SettingAFieldToItsValueWritesNothing) {
  struct Case {
    const char* name;
    const char* field;
    sync::FieldValue first, second;
    // Whether the second set adds an operation; the first always does, as each case starts on an
    // empty hub.
    bool writes;
  };
  const std::vector<Case> cases = {
      {"pinned again", "pinned", true, true, false},
      {"pinned off", "pinned", true, false, true},
      {"same title", "title", std::string("Plan"), std::string("Plan"), false},
      {"other title", "title", std::string("Plan"), std::string("Plans"), true},
      {"tags reordered", "tags", sync::TextList{"a", "b"}, sync::TextList{"b", "a"}, true},
      {"same tags", "tags", sync::TextList{"a", "b"}, sync::TextList{"a", "b"}, false},
      {"flag and text differ in kind", "color", std::string("1"), std::int64_t{1}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const std::string id = "3b7f3c1e-2a4d-4c8e-9f10-1234567890ab";
    ASSERT_TRUE(hub_note_set_field(rig.hub, id, c.field, c.first));
    const std::size_t ops = rig.own_ops("note");
    ASSERT_TRUE(hub_note_set_field(rig.hub, id, c.field, c.second));
    EXPECT_EQ(rig.own_ops("note"), ops + (c.writes ? 1 : 0));
    // Both sets commit, also where the second wrote nothing.
    EXPECT_EQ(*rig.changed, 2);
  }
}

}  // namespace
}  // namespace velkrin::host
