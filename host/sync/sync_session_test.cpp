/*
 * Runs the PC's side of sync over real sessions while the test plays the phone by hand.
 * SessionHubRig gives a hub with a settable clock and a log of its sync events; Phone opens a
 * session whose session_bound hook binds it to that hub, then sends and reads single frames. The
 * hub works on its own threads, so a test waits for an answer frame, an event count or a thread
 * count before it looks at the replica or peer entries, and takes hub->mutex to do so. The last
 * test drives the frame queue alone, without a session.
 */
#include "host/sync/sync_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <set>

#include "companion/sync/apply.h"
#include "companion/sync/replica_json.h"
#include "companion/sync/sync_messages.h"
#include "companion/sync/writer_bound.h"
#include "core/session/session_test_util.h"
#include "host/sync/sync_queue.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::host {
namespace {

namespace sync = companion::sync;
using namespace std::chrono_literals;
using session::testkit::SessionRig;

// Milliseconds. The hub's clock starts here and note_op stamps its operations with it by default,
// so such an operation is neither ahead of the hub nor behind it.
constexpr std::uint64_t kSessionNow = 1'760'000'000'000;
// One day in milliseconds (24 * 60 * 60 * 1000), the furthest an incoming stamp may lie ahead of
// the hub's clock and still move the replica's clock.
constexpr std::uint64_t kSessionDay = 86'400'000;
constexpr std::uint32_t kBoth = kCapSyncClip | kCapSyncNote;
// Phone binds under this one id, so two Phones on the same hub are two sessions of the same phone
// and compete for one peer entry.
const std::string kPeer = "PHONE0000000000000000000000";

// The record id depends on the device alone, so operations of one device edit one record:
// note_op("A", 6) sets the title of "note-A" to "A6". A test that needs several records, or a
// certain one, must overwrite op.r. Number a device's operations from 1 without gaps if they are
// to apply.
sync::Op note_op(const std::string& device, std::uint64_t n, std::uint64_t w = kSessionNow, std::uint32_t c = 0) {
  sync::Op op;
  op.d = device;
  op.n = n;
  op.w = w;
  op.c = c;
  op.r = "note-" + device;
  op.f.emplace("title", device + std::to_string(n));
  return op;
}

// A hub on an injected clock, whose sync events a test can wait for.
struct SessionHubRig {
  // Shared with the hub's now_ms closure, and atomic because the test thread sets it while session
  // threads read it.
  std::shared_ptr<std::atomic<std::uint64_t>> clock = std::make_shared<std::atomic<std::uint64_t>>(kSessionNow);
  struct Events {
    // Guards seen, which is written on whatever thread raises the event.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::string>> seen;  // (peer or "-", status)
  };
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<SyncHub> hub;

  // The defaults give a hub without a replica file and with the ordinary note limits of a phone;
  // the tests about saving and about the note limit pass their own.
  explicit SessionHubRig(std::shared_ptr<sync::ReplicaFile> file = nullptr,
                         sync::WriterLimits note_limits = sync::kPhoneNoteLimits) {
    SyncHubParts parts;
    parts.file = std::move(file);
    parts.note_limits = note_limits;
    parts.pc_name = "Desk";
    parts.now_ms = [c = clock] { return c->load(); };
    // Captures the shared Events, not the rig, so an event raised late by a session thread still
    // has somewhere to go. Events of other kinds are ignored. An event without a peer id is logged
    // under "-", which is how the hub-wide "changed" shows up in the tests.
    parts.events = std::make_shared<const std::function<void(HostEvent)>>([e = events](HostEvent event) {
      if (auto* s = std::get_if<events::Sync>(&event)) {
        {
          std::lock_guard lock(e->mutex);
          e->seen.emplace_back(s->peer_id.value_or("-"), s->status);
        }
        // Notified after the lock's scope has ended, so a woken waiter does not run straight into
        // a held mutex.
        e->changed.notify_all();
      }
    });
    hub = std::make_shared<SyncHub>(std::move(parts));
  }

  // Copies under the lock and does not wait. Use it where the events are known to have been raised
  // already, otherwise wait_events.
  std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard lock(events->mutex);
    return events->seen;
  }
  // Waits until `count` events have been raised; gives them all.
  std::vector<std::pair<std::string, std::string>> wait_events(std::size_t count) {
    // The count is the total since the rig was made, not the number of new events: after "syncing"
    // and "live", wait_events(3) waits for one more. The result may hold more than count. After 10
    // s without enough events the test is marked failed but goes on with what has come.
    std::unique_lock lock(events->mutex);
    EXPECT_TRUE(events->changed.wait_for(lock, 10s, [&] { return events->seen.size() >= count; }))
        << "only " << events->seen.size() << " events";
    return events->seen;
  }
  // Puts operations straight into the replica, with no push, save or event, as if the hub had held
  // them before. Each one must be new and next in its device's order, or the assertion fails; that
  // ends this helper, not the calling test.
  void add_ops(const std::string& ns, const std::vector<sync::Op>& ops) {
    std::lock_guard lock(hub->mutex);
    for (const auto& op : ops) ASSERT_EQ(sync::apply_op(hub->replica.streams[ns], op), sync::ApplyOutcome::applied);
  }
};

// A phone session over a socket pair whose binding runs the sync step.
struct Phone {
  SessionRig rig;

  // Everything is set on the rig before start(), because the binding runs during the start and
  // reads the capabilities of both sides. Pass different masks to leave a namespace unshared.
  Phone(SessionHubRig& hub, std::uint32_t phone_caps = kBoth, std::uint32_t pc_caps = kBoth) {
    rig.phone_caps = phone_caps;
    // Only a paired phone's sync frames reach the handler.
    session::testkit::trust(rig.config, session::testkit::trusted_phone(rig.phone_keys.public_key));
    rig.hooks.caps.extra_caps = pc_caps;
    // The result is dropped on purpose: false is the expected outcome when no namespace is shared.
    // The closure holds the hub by shared pointer, not the rig.
    rig.hooks.session_bound = [h = hub.hub](const crypto::X25519Public&, std::string_view, session::SessionMode,
                                            const std::shared_ptr<session::SessionHandle>& s,
                                            bool) { (void)bind_sync_session(h, s, kPeer); };
    rig.start();
  }
  session::SessionHandle& session() { return rig.session(); }

  void send(const sync::SyncMessage& message) {
    rig.phone.send(wire::Frame{sync::encode_sync_message(message), sync::sync_frame_type(message), wire::kFlagCbor});
  }
  // Skips the encoder, so a test can send a body that does not decode or a type that does not
  // match its body.
  void send_raw(std::uint8_t type, Bytes body) { rig.phone.send(wire::Frame{std::move(body), type, wire::kFlagCbor}); }
  // Takes the next frame, whatever it is. A missing or undecodable frame marks the test failed and
  // yields an empty message, so the caller's own checks still run.
  sync::SyncMessage read() {
    auto frame = rig.phone.read();
    EXPECT_TRUE(frame);
    if (!frame) return sync::SyncMessage{};
    auto message = sync::decode_sync_message(frame->type, frame->payload);
    EXPECT_TRUE(message) << "frame type " << int(frame->type);
    return message ? *message : sync::SyncMessage{};
  }
  // Also a check on order: it takes exactly one frame, so an unexpected batch in front of the
  // awaited summary fails here instead of being skipped. On a mismatch the caller gets a default
  // Kind.
  template <typename Kind>
  Kind read_as() {
    auto message = read();
    EXPECT_TRUE(std::holds_alternative<Kind>(message)) << "kind " << message.index();
    return std::holds_alternative<Kind>(message) ? std::get<Kind>(message) : Kind{};
  }
};

// Keeps the order but drops the device, so compare op.d separately where a batch may mix devices.
std::vector<std::uint64_t> seqs(const std::vector<sync::Op>& ops) {
  std::vector<std::uint64_t> out;
  for (const auto& op : ops) out.push_back(op.n);
  return out;
}

TEST(SyncSessionBinding, NamespacesNeedTheBitOnBothSides) {
  struct Case {
    std::uint32_t pc, phone;
    std::set<std::string> namespaces;
  };
  // The expected set is the bitwise AND of the masks: 0x60 on the PC and 0x40 on the phone leave
  // 0x40, so "note" alone.
  const std::vector<Case> cases = {
      {kBoth, kBoth, {"clip", "note"}},
      {kBoth, kCapSyncNote, {"note"}},
      {kCapSyncClip, kBoth, {"clip"}},
      {kBoth, 0, {}},
      {0, kBoth, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "pc " << c.pc << " phone " << c.phone);
    SessionHubRig hub;
    Phone phone(hub, c.phone, c.pc);
    // With nothing shared the binding must leave no trace: no handler, no entry, no event and no
    // thread. No hello is read here, since none is sent.
    if (c.namespaces.empty()) {
      EXPECT_EQ(phone.session().handlers.at<families::ExtensionFamily::Links>().get(), nullptr);
      std::lock_guard lock(hub.hub->mutex);
      EXPECT_TRUE(hub.hub->peers.empty());
      EXPECT_TRUE(hub.seen().empty());
      EXPECT_EQ(hub.hub->sync_threads->count(), 0u);
      continue;
    }
    // The hello lists every shared namespace, empty while the replica has none.
    const auto hello = phone.read_as<sync::SyncHello>();
    EXPECT_EQ(hello.v, 1u);
    EXPECT_EQ(hello.dev, hub.hub->replica.device);
    sync::StreamsSummary expected;
    for (const auto& ns : c.namespaces) expected[ns] = {};
    EXPECT_EQ(hello.streams, expected);
    {
      std::lock_guard lock(hub.hub->mutex);
      ASSERT_TRUE(hub.hub->peers.contains(kPeer));
      const auto& entry = hub.hub->peers.at(kPeer);
      EXPECT_EQ(entry.sync.namespaces, c.namespaces);
      // The hub has sent its own hello but has not had the phone's, so the entry exists without
      // being ready.
      EXPECT_FALSE(entry.sync.ready);
      EXPECT_EQ(entry.session.get(), &phone.session());
    }
    EXPECT_EQ(hub.seen(), (std::vector<std::pair<std::string, std::string>>{{kPeer, "syncing"}}));
  }
}

TEST(SyncSessionExchange, HelloGetsWhatThePhoneLacksAndLiveWaitsForTheSummary) {
  SessionHubRig hub;
  std::vector<sync::Op> a, b;
  for (std::uint64_t n = 1; n <= 7; ++n) a.push_back(note_op("A", n));
  for (std::uint64_t n = 1; n <= 2; ++n) b.push_back(note_op("B", n));
  hub.add_ops("note", a);
  hub.add_ops("note", b);
  Phone phone(hub, kCapSyncNote);
  (void)phone.read_as<sync::SyncHello>();

  // A summary before any hello changes nothing and raises nothing.
  phone.send(sync::SyncSummary{9, {{"note", {{"A", 0}}}}});
  // The counts give the highest operation number held per device. The hub has A up to 7 and B up
  // to 2, so A 5 and B 2 leave just A's 6 and 7 to send.
  phone.send(sync::SyncHello{1, "phone", {{"note", {{"A", 5}, {"B", 2}}}}});
  const auto batch = phone.read_as<sync::SyncOps>();
  EXPECT_EQ(batch.s, "note");
  EXPECT_EQ(batch.b, 1u);
  EXPECT_EQ(seqs(batch.ops), (std::vector<std::uint64_t>{6, 7}));
  for (const auto& op : batch.ops) EXPECT_EQ(op.d, "A");

  // Answers batch 1 with the hub's own counts. Nothing is unanswered or lacking any more, which
  // makes the phone live. The exact event list also shows that the early summary raised nothing.
  phone.send(sync::SyncSummary{1, {{"note", {{"A", 7}, {"B", 2}}}}});
  const auto events = hub.wait_events(2);
  EXPECT_EQ(events, (std::vector<std::pair<std::string, std::string>>{{kPeer, "syncing"}, {kPeer, "live"}}));

  // A second hello that states everything: no batch, live at once.
  phone.send(sync::SyncHello{1, "phone", {{"note", {{"A", 7}, {"B", 2}}}}});
  EXPECT_EQ(hub.wait_events(3).back(), (std::pair<std::string, std::string>{kPeer, "live"}));
  // The next frame answers the next message: nothing came in between.
  phone.send(sync::SyncOps{"note", 41, {}});
  // The answer repeats the phone's batch number, which is independent of the hub's own numbering.
  EXPECT_EQ(phone.read_as<sync::SyncSummary>().b, 41u);
}

// A summary may have been written before a later batch arrived, so its low counts prove nothing
// while that batch is under way. Acting on the first answer here would send note operations 1 to 7
// a second time.
TEST(SyncSessionExchange, SummariesLowerWhatWasSentOnlyOnceNothingIsInFlight) {
  SessionHubRig hub;
  std::vector<sync::Op> a;
  for (std::uint64_t n = 1; n <= 7; ++n) a.push_back(note_op("A", n));
  hub.add_ops("note", a);
  hub.add_ops("clip", {note_op("C", 1)});
  Phone phone(hub);
  (void)phone.read_as<sync::SyncHello>();

  phone.send(sync::SyncHello{1, "phone", {}});
  // One batch per namespace, "clip" before "note", numbered in one sequence across both: 1 and 2
  // here, 3 for the repeat below.
  const auto clip = phone.read_as<sync::SyncOps>();
  const auto note = phone.read_as<sync::SyncOps>();
  EXPECT_EQ(std::make_pair(clip.s, clip.b), std::make_pair(std::string("clip"), std::uint64_t{1}));
  EXPECT_EQ(std::make_pair(note.s, note.b), std::make_pair(std::string("note"), std::uint64_t{2}));
  EXPECT_EQ(seqs(note.ops), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7}));

  // Two in flight: the first answer leaves sent alone, however low its counts.
  phone.send(sync::SyncSummary{1, {{"clip", {{"C", 1}}}, {"note", {}}}});
  // The last answer says the phone holds only A's first three: 4 to 7 again.
  phone.send(sync::SyncSummary{2, {{"clip", {{"C", 1}}}, {"note", {{"A", 3}}}}});
  const auto again = phone.read_as<sync::SyncOps>();
  EXPECT_EQ(again.s, "note");
  EXPECT_EQ(again.b, 3u);
  EXPECT_EQ(seqs(again.ops), (std::vector<std::uint64_t>{4, 5, 6, 7}));
  {
    std::lock_guard lock(hub.hub->mutex);
    const auto& peer = hub.hub->peers.at(kPeer).sync;
    // The one in flight is batch 3. reported keeps what the phone last stated (3), not what has
    // been sent to it (7).
    EXPECT_EQ(peer.in_flight, 1u);
    EXPECT_EQ(peer.reported.at("note").at("A"), 3u);
  }
  EXPECT_EQ(hub.seen().size(), 1u);  // "syncing" only: something is still unanswered
}

TEST(SyncSessionOps, AppliedOpsAreSavedAndAnsweredRepeatsOnlyAnswered) {
  platform::testing::TempDir dir{"velkrin_sync_session"};
  const auto path = dir.path() / "replica.json";
  SessionHubRig hub(std::make_shared<sync::ReplicaFile>(path, nullptr));
  Phone phone(hub, kCapSyncNote);
  (void)phone.read_as<sync::SyncHello>();
  phone.send(sync::SyncHello{1, "phone", {}});
  hub.wait_events(2);  // syncing, live

  phone.send(sync::SyncOps{"note", 7, {note_op("P", 1)}});
  EXPECT_EQ(phone.read_as<sync::SyncSummary>().b, 7u);
  // One repeat and the next two of their devices.
  phone.send(sync::SyncOps{"note", 8, {note_op("P", 1), note_op("P", 2), note_op("Q", 1)}});
  // The repeat of P 1 is passed over without holding up the rest of its batch: P 2 and Q 1 apply,
  // and the summary states the new counts.
  const auto answer = phone.read_as<sync::SyncSummary>();
  EXPECT_EQ(answer.b, 8u);
  EXPECT_EQ(answer.streams, (sync::StreamsSummary{{"note", {{"P", 2}, {"Q", 1}}}}));
  // Two events from the start, then two for each batch that applied something, "changed" first:
  // hence positions 2 and 4 of six. The batch of repeats below adds just one, "live".
  auto events = hub.wait_events(6);
  EXPECT_EQ(events[2], (std::pair<std::string, std::string>{"-", "changed"}));
  EXPECT_EQ(events[4], (std::pair<std::string, std::string>{"-", "changed"}));
  // Saving runs off the session's thread, so the summary does not prove that the file is written.
  // Flush before reading it.
  ASSERT_TRUE(hub.hub->flush_saves(std::chrono::seconds(30)));
  const auto stored = sync::replica_from_json(platform::testing::read_file(path));
  ASSERT_TRUE(stored);
  EXPECT_EQ(sync::stream_summary(stored->streams, "note"), (sync::DeviceCounts{{"P", 2}, {"Q", 1}}));

  // Only repeats: answered, not saved, no "changed".
  std::filesystem::remove(path);
  phone.send(sync::SyncOps{"note", 9, {note_op("P", 2)}});
  EXPECT_EQ(phone.read_as<sync::SyncSummary>().b, 9u);
  events = hub.wait_events(7);
  EXPECT_EQ(events.back(), (std::pair<std::string, std::string>{kPeer, "live"}));
  EXPECT_EQ(events.size(), 7u);
  ASSERT_TRUE(hub.hub->flush_saves(std::chrono::seconds(30)));
  // The file was removed before the repeat was sent, so any save since then would have created it
  // again.
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A phone's new clips count against the history's limit as they come.
TEST(SyncSessionOps, APhonesClipsAreHeldToTheHistoryLimit) {
  SessionHubRig hub;
  {
    // Lowered before the phone connects, so the limit already holds when its batch arrives.
    auto settings = hub.hub->sync_settings_snapshot();
    settings.max_items = 50;
    hub.hub->replace_settings(settings);
  }
  Phone phone(hub, kCapSyncClip);
  (void)phone.read_as<sync::SyncHello>();
  phone.send(sync::SyncHello{1, "phone", {}});
  hub.wait_events(2);
  std::vector<sync::Op> ops;
  // Stamps and "used" rise with n, so clip 70 is the newest. Adding 1000 keeps the ids at four
  // digits, so they sort as text in the same order.
  for (std::uint64_t n = 1; n <= 70; ++n) {
    sync::Op op;
    op.d = "P";
    op.n = n;
    op.w = kSessionNow + n;
    op.r = "c" + std::to_string(1000 + n);
    op.f.emplace("kind", std::string("text"));
    op.f.emplace("text", "clip " + std::to_string(n));
    op.f.emplace("used", static_cast<std::int64_t>(kSessionNow + n));
    ops.push_back(std::move(op));
  }
  phone.send(sync::SyncOps{"clip", 3, std::move(ops)});
  EXPECT_EQ(phone.read_as<sync::SyncSummary>().b, 3u);
  const auto items = hub.hub->clip_items_snapshot();
  // 70 clips against a limit of 50 drop the 20 oldest, 1 to 20. The list runs from newest to
  // oldest, hence 70 in front and 21 at the back.
  ASSERT_EQ(items.size(), 50u);
  EXPECT_EQ(items.front().text, "clip 70");
  EXPECT_EQ(items.back().text, "clip 21");
}

// A phone's notes past its limit are not kept here, but they take their
// sequence numbers: the summary moves on and the phone's later operations
// apply. The PC's own notes are not held to a phone's limit.
TEST(SyncSessionOps, APhonesNotesPastItsLimitAreNotKeptAndNothingStalls) {
  // The byte limit is 1 MiB, far above these short notes, so the limit of three records is the one
  // that takes effect.
  SessionHubRig hub(nullptr, {.records = 3, .bytes = 1 << 20});
  Phone phone(hub, kCapSyncNote);
  (void)phone.read_as<sync::SyncHello>();
  phone.send(sync::SyncHello{1, "phone", {}});
  hub.wait_events(2);  // syncing, live

  std::vector<sync::Op> ops;
  for (std::uint64_t n = 1; n <= 5; ++n) {
    sync::Op op = note_op("P", n, kSessionNow + n);
    op.r = "note-" + std::to_string(n);
    ops.push_back(std::move(op));
  }
  phone.send(sync::SyncOps{"note", 7, std::move(ops)});
  EXPECT_EQ(phone.read_as<sync::SyncSummary>().streams, (sync::StreamsSummary{{"note", {{"P", 5}}}}));
  // The next operation, an edit of a note kept here, applies.
  sync::Op edit = note_op("P", 6, kSessionNow + 6);
  // note_op would name the record "note-P", a new one and so past the limit. The edit must hit a
  // record that was kept.
  edit.r = "note-2";
  // Assigned by index because note_op has already set a title, and emplace would leave that one in
  // place.
  edit.f["title"] = std::string("edited");
  phone.send(sync::SyncOps{"note", 8, {edit}});
  EXPECT_EQ(phone.read_as<sync::SyncSummary>().streams, (sync::StreamsSummary{{"note", {{"P", 6}}}}));

  // Held to the end of the test, since the local operations below change the replica too.
  std::unique_lock lock(hub.hub->mutex);
  std::map<std::string, sync::FieldValue> titles;
  for (const auto& [id, record] : hub.hub->replica.streams["note"].records) titles[id] = record->fields.at("title").v;
  EXPECT_EQ(titles,
            (std::map<std::string, sync::FieldValue>{
                {"note-1", std::string("P1")}, {"note-2", std::string("edited")}, {"note-3", std::string("P3")}}));

  // Four new records on top of the three kept ones give seven, over the limit of three that held
  // for the phone's notes.
  for (int k = 0; k < 4; ++k) {
    ASSERT_TRUE(sync::local_op(hub.hub->replica, "note", "pc-" + std::to_string(k), {{"title", std::string("mine")}},
                               std::nullopt, kSessionNow + 100 + k));
  }
  EXPECT_EQ(hub.hub->replica.streams["note"].records.size(), 3u + 4u);
}

// Only a batch the PC hands out counts as sent: a phone's own operations go
// back to it in its next batch (here pushed by a local change while the
// phone is live), so a phone never depends on its own copy to hold them.
TEST(SyncSessionOps, APhonesOwnOpsArePartOfItsNextBatch) {
  SessionHubRig hub;
  Phone phone(hub, kCapSyncNote);
  (void)phone.read_as<sync::SyncHello>();
  phone.send(sync::SyncHello{1, "phone", {}});
  hub.wait_events(2);  // syncing, live

  phone.send(sync::SyncOps{"note", 7, {note_op("P", 1), note_op("P", 2)}});
  EXPECT_EQ(phone.read_as<sync::SyncSummary>().b, 7u);
  // add_ops alone sends nothing. commit_and_push starts the push and is handed the hub's lock
  // already taken, which works because add_ops has released it.
  hub.add_ops("note", {note_op("Q", 1)});
  hub.hub->commit_and_push(std::unique_lock(hub.hub->mutex));
  const auto pushed = phone.read_as<sync::SyncOps>();
  // Compared as a set of pairs, so the test does not fix the order of devices within a batch.
  std::set<std::pair<std::string, std::uint64_t>> ops;
  for (const auto& op : pushed.ops) ops.emplace(op.d, op.n);
  EXPECT_EQ(ops, (std::set<std::pair<std::string, std::uint64_t>>{{"P", 1}, {"P", 2}, {"Q", 1}}));
}

TEST(SyncSessionOps, ForeignNamespacesUndecodableAndUnknownFramesAreDropped) {
  SessionHubRig hub;
  Phone phone(hub, kCapSyncNote);
  (void)phone.read_as<sync::SyncHello>();
  // "clip" is not shared in this session, so the batch is neither applied nor answered.
  phone.send(sync::SyncOps{"clip", 1, {note_op("P", 1)}});
  phone.send_raw(0xA1, {0xA1, 0x61, 0x73});  // a map cut short
  // The body is a well-formed summary; the type alone, outside 0xA0 to 0xA2, gets it dropped.
  phone.send_raw(0xA3, sync::encode_sync_message(sync::SyncSummary{2, {}}));
  phone.send(sync::SyncOps{"note", 4, {}});
  // The first answer to come is for batch 4, so the frames before it were passed over in silence
  // and the session went on. It also shows that a batch is answered before the phone has sent its
  // hello.
  EXPECT_EQ(phone.read_as<sync::SyncSummary>().b, 4u);
  std::lock_guard lock(hub.hub->mutex);
  EXPECT_FALSE(hub.hub->replica.streams.contains("clip"));
}

// The store is written off the session's thread: a failed write holds back
// neither the answer nor "changed", and the end of the session writes what
// the phone sent once the disk lets it.
TEST(SyncSessionOps, AFailedSaveHoldsNothingBackAndTheSessionEndWritesTheStore) {
  platform::testing::TempDir dir{"velkrin_sync_session"};
  // A plain file takes the name of the replica's folder, so writing sync/replica.json fails until
  // it is removed.
  platform::testing::write_file(dir.path() / "sync", "not a folder");
  SessionHubRig hub(std::make_shared<sync::ReplicaFile>(dir.path() / "sync" / "replica.json", nullptr));
  auto phone = std::make_unique<Phone>(hub, kCapSyncNote);
  (void)phone->read_as<sync::SyncHello>();
  phone->send(sync::SyncHello{1, "phone", {}});
  hub.wait_events(2);  // syncing, live
  phone->send(sync::SyncOps{"note", 1, {note_op("P", 1)}});
  EXPECT_EQ(phone->read_as<sync::SyncSummary>().b, 1u);
  // A repeat, so the session goes on answering after the failed write. It adds "live" as the fifth
  // event but no second "changed".
  phone->send(sync::SyncOps{"note", 2, {note_op("P", 1)}});
  EXPECT_EQ(phone->read_as<sync::SyncSummary>().b, 2u);
  const auto events = hub.wait_events(5);
  EXPECT_EQ(events[2], (std::pair<std::string, std::string>{"-", "changed"}));
  EXPECT_EQ(events.back(), (std::pair<std::string, std::string>{kPeer, "live"}));
  // The failure shows up here, in the result of the flush, and not in anything the phone is sent.
  EXPECT_FALSE(hub.hub->flush_saves(std::chrono::seconds(30)));

  std::filesystem::remove(dir.path() / "sync");
  end_sync_session(*hub.hub, kPeer, phone->session());
  // The session's thread flushes on its way out.
  ASSERT_TRUE(hub.hub->sync_threads->wait_at_most(0, std::chrono::seconds(30)));
  const auto stored = sync::replica_from_json(platform::testing::read_file(dir.path() / "sync" / "replica.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(sync::stream_summary(stored->streams, "note"), (sync::DeviceCounts{{"P", 1}}));
}

// The new wall is the largest of the clock's wall, the operation's w and now. The counter goes one
// above the larger counter among the two stamps that have that wall, or to 0 when now alone is
// largest. So {1000, 4} with w 1000, c 9 and now 900 gives {1000, 10}, while now 1500 gives {1500,
// 0}. A counter at its maximum moves the wall on by 1 ms and restarts at 0. A stamp more than a
// day ahead of now leaves the clock untouched, though its operation still applies.
TEST(SyncSessionClock, IncomingStampsMoveTheClockByTheReceiveRule) {
  constexpr std::uint32_t kTop = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    const char* name;
    sync::Clock before;
    std::uint64_t now, w;
    std::uint32_t c;
    sync::Clock after;
  };
  const std::vector<Case> cases = {
      {"walls equal: larger counter + 1", {1000, 4}, 900, 1000, 9, {1000, 10}},
      {"own wall ahead", {1000, 4}, 900, 990, 9, {1000, 5}},
      {"now ahead of both", {1000, 4}, 1500, 1000, 2, {1500, 0}},
      {"op ahead of now", {kSessionNow - 10, 4}, kSessionNow, kSessionNow + 5000, 3, {kSessionNow + 5000, 4}},
      {"a day and 1 ms ahead: clock stays",
       {kSessionNow, 4},
       kSessionNow,
       kSessionNow + kSessionDay + 1,
       3,
       {kSessionNow, 4}},
      {"exactly a day ahead still counts",
       {kSessionNow, 4},
       kSessionNow,
       kSessionNow + kSessionDay,
       3,
       {kSessionNow + kSessionDay, 4}},
      {"counter exhausted: next ms, no wrap", {1000, kTop}, 900, 1000, kTop, {1001, 0}},
      {"phone's counter exhausted", {1000, 4}, 900, 2000, kTop, {2001, 0}},
  };
  SessionHubRig hub;
  Phone phone(hub, kCapSyncNote);
  (void)phone.read_as<sync::SyncHello>();
  // Serves as both batch number and P's operation number. It must go up by one per case, or the
  // operation would not be the next of its device and would not apply.
  std::uint64_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(hub.hub->mutex);
      // Both the replica's clock and the hub's time are set before the send, because the session
      // thread reads them as soon as it handles the batch.
      hub.hub->replica.clock = c.before;
    }
    hub.clock->store(c.now);
    phone.send(sync::SyncOps{"note", ++n, {note_op("P", n, c.w, c.c)}});
    const auto answer = phone.read_as<sync::SyncSummary>();
    EXPECT_EQ(answer.streams.at("note").at("P"), n);  // applied, whatever its stamp
    std::lock_guard lock(hub.hub->mutex);
    EXPECT_EQ(hub.hub->replica.clock, c.after);
  }
  // A repeat never moves the clock, however new its stamp.
  {
    std::lock_guard lock(hub.hub->mutex);
    hub.hub->replica.clock = {kSessionNow, 1};
  }
  // P's operation 1 was applied in the first case. Had this repeat counted, its stamp would have
  // moved the clock to {kSessionNow + 1000, 1}.
  hub.clock->store(kSessionNow);
  phone.send(sync::SyncOps{"note", 99, {note_op("P", 1, kSessionNow + 1000, 0)}});
  (void)phone.read_as<sync::SyncSummary>();
  std::lock_guard lock(hub.hub->mutex);
  EXPECT_EQ(hub.hub->replica.clock, (sync::Clock{kSessionNow, 1}));
}

TEST(SyncSessionLifetime, TheSessionsEndEndsItsThreadAndANewerSessionKeepsTheEntry) {
  SessionHubRig hub;
  auto old_phone = std::make_unique<Phone>(hub, kCapSyncNote);
  (void)old_phone->read_as<sync::SyncHello>();
  Phone new_phone(hub, kCapSyncNote);
  (void)new_phone.read_as<sync::SyncHello>();
  // Replacing the entry does not stop the older thread; it runs until its own queue closes.
  EXPECT_EQ(hub.hub->sync_threads->count(), 2u);

  // The old thread finds a foreign entry and leaves it alone.
  old_phone->send(sync::SyncHello{1, "phone", {}});
  end_sync_session(*hub.hub, kPeer, old_phone->session());
  // Waits until one thread is left, the newer session's.
  ASSERT_TRUE(hub.hub->sync_threads->wait_at_most(1, 10s));
  {
    std::lock_guard lock(hub.hub->mutex);
    const auto& entry = hub.hub->peers.at(kPeer);
    // The second binding under this id got number 2, and ending the first session must not disturb
    // it. The old phone's hello must not make this entry ready either.
    EXPECT_EQ(entry.sync.session_no, 2u);
    EXPECT_FALSE(entry.sync.ready);
    EXPECT_EQ(entry.session.get(), &new_phone.session());
  }
  EXPECT_EQ(hub.seen().size(), 2u);  // two "syncing"; no "off" for the replaced session
  old_phone.reset();

  new_phone.send(sync::SyncHello{1, "phone", {}});
  EXPECT_EQ(hub.wait_events(3).back(), (std::pair<std::string, std::string>{kPeer, "live"}));
  end_sync_session(*hub.hub, kPeer, new_phone.session());
  EXPECT_TRUE(hub.hub->sync_threads->wait_at_most(0, 10s));
  EXPECT_EQ(hub.seen().back(), (std::pair<std::string, std::string>{kPeer, "off"}));
  std::lock_guard lock(hub.hub->mutex);
  EXPECT_TRUE(hub.hub->peers.empty());
}

TEST(SyncSessionLifetime, AnOlderSessionBoundLateLeavesTheNewerSessionsBinding) {
  SessionHubRig hub;
  // These rigs have no session_bound hook, so the test can bind them itself and in the reverse of
  // the order in which they started.
  SessionRig older;
  SessionRig newer;
  for (auto* rig : {&older, &newer}) {
    rig->phone_caps = kCapSyncNote;
    rig->hooks.caps.extra_caps = kCapSyncNote;
    rig->start();
  }
  ASSERT_TRUE(bind_sync_session(hub.hub, newer.accepted->session, kPeer));
  // The older session's binding comes last (its pairing ended late).
  EXPECT_FALSE(bind_sync_session(hub.hub, older.accepted->session, kPeer));
  {
    std::lock_guard lock(hub.hub->mutex);
    EXPECT_EQ(hub.hub->peers.at(kPeer).session, newer.accepted->session);
  }
  // The refused binding leaves the older session without a handler, so its frames reach no queue.
  EXPECT_EQ(older.session().handlers.at<families::ExtensionFamily::Links>().get(), nullptr);
  end_sync_session(*hub.hub, kPeer, newer.session());
  EXPECT_TRUE(hub.hub->sync_threads->wait_at_most(0, 10s));
}

TEST(SyncSessionLifetime, AFloodOfFramesEndsTheSync) {
  SessionHubRig hub;
  Phone phone(hub, kCapSyncNote);
  (void)phone.read_as<sync::SyncHello>();
  {
    // The thread stalls on the replica lock while the reader queues on.
    std::unique_lock stall(hub.hub->mutex);
    // The thread may already have taken one frame and be waiting for the lock with it. That one, a
    // full queue and one frame more make kSyncQueueMaxFrames + 2, enough to overflow in either
    // case.
    for (std::size_t i = 0; i < kSyncQueueMaxFrames + 2; ++i) phone.send(sync::SyncOps{"note", i, {}});
    // The reader takes frames in order, so the pong proves that the whole flood has been queued.
    // It must arrive while the lock is still held, which means the reader may not depend on the
    // replica lock.
    phone.rig.phone.send(wire::Frame{Bytes{0xA1, 0x61, 0x6E, 0x01}, 0x01, wire::kFlagCbor});  // Ping {n: 1}
    auto pong = phone.rig.phone.read();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->type, 0x02);
  }
  // Nobody calls end_sync_session here: the thread itself removes the entry and raises "off", and
  // must do both before it stops being counted.
  EXPECT_TRUE(hub.hub->sync_threads->wait_at_most(0, 10s));
  EXPECT_EQ(hub.seen().back(), (std::pair<std::string, std::string>{kPeer, "off"}));
  std::lock_guard lock(hub.hub->mutex);
  EXPECT_TRUE(hub.hub->peers.empty());
}

TEST(SyncFrameQueue, BoundedByFramesAndBytesClosedWhenTheSenderGoes) {
  {
    auto [queue, sender] = SyncFrameQueue::create();
    for (std::size_t i = 0; i < kSyncQueueMaxFrames; ++i) sender->push(0xA1, Bytes{1});
    EXPECT_TRUE(std::holds_alternative<SyncFrame>(queue->pop()));
    sender->push(0xA1, Bytes{2});  // fits again after one was taken
    sender->push(0xA1, Bytes{3});
    // An overflow is reported at once, ahead of the frames still queued, which are not handed out
    // any more.
    EXPECT_EQ(std::get<SyncFrameQueue::End>(queue->pop()), SyncFrameQueue::End::overflow);
  }
  {
    auto [queue, sender] = SyncFrameQueue::create();
    // The first two payloads add up to exactly the byte limit; the third goes one byte past it,
    // with the frame count still tiny.
    sender->push(0xA1, Bytes(kSyncQueueMaxBytes - 1));
    sender->push(0xA2, Bytes(1));
    sender->push(0xA2, Bytes(1));
    EXPECT_EQ(std::get<SyncFrameQueue::End>(queue->pop()), SyncFrameQueue::End::overflow);
  }
  {
    auto [queue, sender] = SyncFrameQueue::create();
    sender->push(0xA2, Bytes{7});
    // Closing differs from overflow: what was queued before the sender went is still handed out,
    // and the end comes after it. A phone's last frames are therefore not lost when its session
    // ends.
    sender.reset();
    const auto first = queue->pop();
    ASSERT_TRUE(std::holds_alternative<SyncFrame>(first));
    EXPECT_EQ(std::get<SyncFrame>(first).payload, Bytes{7});
    EXPECT_EQ(std::get<SyncFrameQueue::End>(queue->pop()), SyncFrameQueue::End::closed);
  }
}

}  // namespace
}  // namespace velkrin::host
