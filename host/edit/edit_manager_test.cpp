#include "host/edit/edit_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/crypto/blake3.h"
#include "platform/testing/process_probe.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::host::edit {
namespace {

namespace fs = std::filesystem;
using families::EditErrorCode;
using platform::testing::read_file;
using platform::testing::TempDir;
using platform::testing::write_file;

constexpr const char* kAnn = "ANNPHONE";
constexpr const char* kBob = "BOBPHONE";

families::Digest hash_of(std::string_view bytes) {
  return crypto::blake3(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

SessionId sid(std::uint8_t n) {
  SessionId id{};
  id[0] = n;
  id[15] = 0xEE;
  return id;
}
Bytes sid_bytes(std::uint8_t n) {
  const auto id = sid(n);
  return Bytes(id.begin(), id.end());
}
families::FileId fid(std::uint8_t n) {
  families::FileId id{};
  id[0] = n;
  id[1] = 0xF1;
  return id;
}

// What the PC sent one phone, in order; waits for records sent from other threads.
class FakeLink final : public EditLink {
 public:
  bool takes_edits() const override { return caps; }
  std::expected<void, wire::ProtocolError> send(const families::EditMsg& msg) override {
    std::lock_guard lock(mu);
    sent.push_back(msg);
    cv.notify_all();
    return {};
  }
  std::expected<void, wire::ProtocolError> send_file(const fs::path& path, const wire::FileMeta& meta) override {
    if (during_file) during_file();
    std::lock_guard lock(mu);
    files.push_back({meta, read_file(path)});
    cv.notify_all();
    if (fail_files) return std::unexpected(wire::error_new(wire::ErrorCode::Io, "the phone went away"));
    return {};
  }
  // Waits (up to a generous bound) until at least n records were sent.
  std::vector<families::EditMsg> wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return sent.size() >= n; });
    return sent;
  }
  template <class T>
  std::vector<T> of() {
    std::lock_guard lock(mu);
    std::vector<T> out;
    for (const auto& m : sent) {
      if (const auto* t = std::get_if<T>(&m)) out.push_back(*t);
    }
    return out;
  }

  bool caps = true;
  bool fail_files = false;
  std::function<void()> during_file;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<families::EditMsg> sent;                            // guarded by mu
  std::vector<std::pair<wire::FileMeta, std::string>> files;      // guarded by mu
};

class FakeOpener final : public EditOpener {
 public:
  std::expected<std::optional<std::string>, platform::EditOpenFailure> open_for_edit(const fs::path& p) override {
    opened.push_back(p);
    return answer;
  }
  std::expected<void, std::string> reveal(const fs::path& p) override {
    revealed.push_back(p);
    return {};
  }
  void mark_from_outside(const fs::path& p) override { marked.push_back(p); }

  std::expected<std::optional<std::string>, platform::EditOpenFailure> answer = std::optional<std::string>("Notepad");
  std::vector<fs::path> opened, revealed, marked;
};

class EditRig : public ::testing::Test {
 protected:
  void SetUp() override { make(); }
  // A poller or a resend thread may still hold the manager, and its events
  // land in this rig: the rig goes only once nobody holds the manager.
  void TearDown() override {
    std::weak_ptr<EditManager> held = manager;
    manager.reset();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!held.expired() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(held.expired()) << "a thread still holds the edit manager";
  }

  void make() {
    EditManagerConfig c;
    c.editing_dir = dir / "Editing";
    c.data_dir = dir / "data";
    c.opener = opener;
    c.edits_event = [this](std::vector<events::EditSessionView> v) {
      std::lock_guard lock(event_mu);
      events.push_back(std::move(v));
    };
    c.link_for_peer = [this](std::string_view peer) -> std::shared_ptr<EditLink> {
      if (peer == kAnn && ann_connected) return ann;
      return nullptr;
    };
    c.now_ms = [this] { return clock.load(); };
    manager = EditManager::load(std::move(c));
  }

  // The phone offers a file and sends it; the file lands in the inbox.
  fs::path offer(const EditPeer& peer, std::uint8_t n, const std::string& name, std::string_view bytes,
                 std::shared_ptr<FakeLink> link) {
    families::EditOpen o{sid(n), fid(n), name, bytes.size(), hash_of(bytes), std::nullopt};
    manager->on_message(peer, link, o);
    return deliver(peer, n, bytes, link);
  }
  fs::path deliver(const EditPeer& peer, std::uint8_t n, std::string_view bytes, std::shared_ptr<FakeLink> link) {
    const auto received = dir / "inbox" / ("received-" + std::to_string(n));
    write_file(received, bytes);
    if (manager->expects_file(peer.id, fid(n))) manager->open_edit_file(peer.id, fid(n), received, hash_of(bytes), link);
    return received;
  }

  const companion::Session& session(std::uint8_t n) {
    book = manager->book();
    auto* s = book.find(sid(n));
    EXPECT_NE(s, nullptr);
    static companion::Session none;
    return s ? *s : none;
  }

  // Writes new content and gives the file a last-write time of its own, so
  // that every save has a stamp of its own.
  void save(const fs::path& p, std::string_view bytes) {
    write_file(p, bytes);
    touch(p);
  }
  void touch(const fs::path& p) {
    static int tick = 0;
    fs::last_write_time(p, fs::file_time_type::clock::now() + std::chrono::seconds(++tick));
  }
  // Poller passes until the stamp has stood still long enough: the first
  // sees it, the last one 1500 ms later reads it.
  std::vector<std::string> settle() {
    auto wake = manager->poll_once();
    EXPECT_TRUE(wake.empty());
    clock += 1499;
    EXPECT_TRUE(manager->poll_once().empty());
    clock += 1;
    return manager->poll_once();
  }

  TempDir dir;
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  std::shared_ptr<FakeLink> ann = std::make_shared<FakeLink>();
  std::shared_ptr<FakeLink> bob = std::make_shared<FakeLink>();
  EditPeer ann_peer{kAnn, "Ann's phone"};
  EditPeer bob_peer{kBob, "Bob's phone"};
  bool ann_connected = true;
  std::atomic<std::uint64_t> clock{1'700'000'000'000};
  std::shared_ptr<EditManager> manager;
  companion::Book book;
  std::mutex event_mu;
  std::vector<std::vector<events::EditSessionView>> events;
};

TEST_F(EditRig, PlacedUnderAFreeNameOpenedAndAnnounced) {
  struct Case {
    std::string offered;
    std::string placed;
  };
  // Each row is placed after all the rows before it.
  const Case cases[] = {
      {"report.docx", "report.docx"},
      {"report.docx", "report (1).docx"},
      {".profile", ".profile"},
      {".profile", ".profile (1)"},
      {"archive.tar.gz", "archive.tar.gz"},
      {"archive.tar.gz", "archive.tar (1).gz"},
      {"NOTES.txt", "NOTES.txt"},
  };
  std::uint8_t n = 1;
  for (const auto& c : cases) {
    const std::string bytes = "content of " + c.offered + std::to_string(n);
    const auto received = offer(ann_peer, n, c.offered, bytes, ann);
    const auto& s = session(n);
    EXPECT_EQ(s.path, dir / "Editing" / c.placed) << c.offered;
    EXPECT_EQ(read_file(dir / "Editing" / c.placed), bytes);
    EXPECT_FALSE(fs::exists(received));
    EXPECT_EQ(s.phone_name, c.offered);
    EXPECT_EQ(s.base, hash_of(bytes));
    EXPECT_EQ(s.app, "Notepad");
    EXPECT_EQ(s.peer_name, "Ann's phone");
    const auto opened = ann->of<families::EditOpened>().back();
    EXPECT_EQ(opened, (families::EditOpened{sid(n), "Notepad", c.placed}));
    ++n;
  }
  EXPECT_EQ(opener->marked, opener->opened);

  // Another session's file counts as taken apart from letter case, even
  // when it is no longer on the disk.
  fs::remove(dir / "Editing" / "NOTES.txt");
  offer(ann_peer, n, "notes.TXT", "x", ann);
  EXPECT_EQ(session(n).path, dir / "Editing" / "notes (1).TXT");
}

TEST_F(EditRig, RefusedOffersWriteAndOpenNothing) {
  // Types that run code are denied before anything is stored.
  for (const char* name : {"x.bat", "x.hta", "X.Exe", "setup.msi. "}) {
    manager->on_message(ann_peer, ann, families::EditOpen{sid(1), fid(1), name, 1, hash_of("x"), std::nullopt});
    EXPECT_EQ(ann->of<families::EditError>().back(), (families::EditError{sid(1), EditErrorCode::Denied, std::nullopt}))
        << name;
  }
  EXPECT_TRUE(manager->pending_opens().empty());

  // Content that is not what was offered: deleted, answered "transfer".
  manager->on_message(ann_peer, ann, families::EditOpen{sid(2), fid(2), "a.txt", 5, hash_of("right"), std::nullopt});
  const auto received = deliver(ann_peer, 2, "wrong", ann);
  EXPECT_FALSE(fs::exists(received));
  EXPECT_EQ(ann->of<families::EditError>().back(), (families::EditError{sid(2), EditErrorCode::Transfer, std::nullopt}));
  EXPECT_TRUE(manager->book().sessions.empty());
  EXPECT_TRUE(opener->opened.empty());
  EXPECT_FALSE(fs::exists(dir / "Editing" / "a.txt"));
}

TEST_F(EditRig, AtMostThirtyTwoSessions) {
  for (std::uint8_t n = 1; n <= 31; ++n) offer(ann_peer, n, "f" + std::to_string(n) + ".txt", "x", ann);
  // Open requests still waiting for their file do not count.
  manager->on_message(bob_peer, bob, families::EditOpen{sid(40), fid(40), "w.txt", 1, hash_of("w"), std::nullopt});
  offer(ann_peer, 32, "f32.txt", "x", ann);
  EXPECT_EQ(manager->book().sessions.size(), 32u);
  EXPECT_TRUE(ann->of<families::EditError>().empty());

  offer(ann_peer, 33, "f33.txt", "x", ann);
  EXPECT_EQ(ann->of<families::EditError>().back(),
            (families::EditError{sid(33), EditErrorCode::Busy, "at most 32 files can be open for editing"}));
  EXPECT_EQ(manager->book().sessions.size(), 32u);

  // The request made while there was room: its file, come now, finds the
  // book full and is refused and deleted, not placed as a 33rd.
  const auto late = deliver(bob_peer, 40, "w", bob);
  EXPECT_EQ(bob->of<families::EditError>().back(),
            (families::EditError{sid(40), EditErrorCode::Busy, "at most 32 files can be open for editing"}));
  EXPECT_FALSE(fs::exists(late));
  EXPECT_FALSE(fs::exists(dir / "Editing" / "w.txt"));
  EXPECT_EQ(manager->book().sessions.size(), 32u);
  EXPECT_EQ(opener->opened.size(), 32u);
}

// A phone cannot pile up open requests whose files never come.
TEST_F(EditRig, OpenRequestsWaitingPerPhoneAreBounded) {
  const auto ask = [&](const EditPeer& peer, std::shared_ptr<FakeLink> link, std::uint8_t n) {
    manager->on_message(peer, link, families::EditOpen{sid(n), fid(n), "w.txt", 1, hash_of("w"), std::nullopt});
  };
  for (std::uint8_t n = 1; n <= 32; ++n) ask(ann_peer, ann, n);
  ask(ann_peer, ann, 32);  // the same request again replaces itself
  EXPECT_EQ(manager->pending_opens().size(), 32u);
  EXPECT_TRUE(ann->of<families::EditError>().empty());
  ask(ann_peer, ann, 33);
  EXPECT_EQ(ann->of<families::EditError>().back(),
            (families::EditError{sid(33), EditErrorCode::Busy, "at most 32 files can be open for editing"}));
  EXPECT_EQ(manager->pending_opens().size(), 32u);
  ask(bob_peer, bob, 33);  // another phone has its own
  EXPECT_EQ(manager->pending_opens().size(), 33u);
  EXPECT_TRUE(bob->of<families::EditError>().empty());
}

TEST_F(EditRig, OpenerAnswers) {
  struct Case {
    const char* what;
    std::expected<std::optional<std::string>, platform::EditOpenFailure> answer;
    std::optional<EditErrorCode> code;
    std::optional<std::string> detail_or_app;
  };
  const std::string long_app = std::string(127, 'a') + "\xC3\xA9";  // 129 bytes, é across the limit
  const std::string long_text = std::string(255, 'b') + "\xE2\x82\xAC";
  const Case cases[] = {
      {"opened by a named app", std::optional<std::string>("Word"), std::nullopt, "Word"},
      {"opened, app unknown", std::optional<std::string>(), std::nullopt, std::nullopt},
      {"app name cut to 128 bytes", std::optional<std::string>(long_app), std::nullopt, std::string(127, 'a')},
      {"no app", std::unexpected(platform::EditOpenFailure{}), EditErrorCode::NoApp,
       "No app on this PC opens report.docx"},
      {"shell failure", std::unexpected(platform::EditOpenFailure{"access denied"}), EditErrorCode::Io, "access denied"},
      {"failure text cut to 256 bytes", std::unexpected(platform::EditOpenFailure{long_text}), EditErrorCode::Io,
       std::string(255, 'b')},
  };
  std::uint8_t n = 1;
  for (const auto& c : cases) {
    opener->answer = c.answer;
    fs::remove_all(dir / "Editing");
    offer(ann_peer, n, "report.docx", "bytes", ann);
    if (c.code) {
      EXPECT_EQ(ann->of<families::EditError>().back(), (families::EditError{sid(n), *c.code, c.detail_or_app}))
          << c.what;
      EXPECT_EQ(manager->book().find(sid(n)), nullptr) << c.what;
      EXPECT_EQ(read_file(dir / "Editing" / "report.docx"), "bytes") << c.what;  // the file stays
    } else {
      EXPECT_EQ(ann->of<families::EditOpened>().back(), (families::EditOpened{sid(n), c.detail_or_app, "report.docx"}))
          << c.what;
      EXPECT_EQ(session(n).app, c.answer->has_value() ? **c.answer : std::optional<std::string>()) << c.what;
      manager->stop(id_text(sid(n)));
    }
    ++n;
  }
}

TEST_F(EditRig, ThePhoneActsOnlyOnItsOwnSessions) {
  const auto placed_bytes = std::string("phone content");
  offer(ann_peer, 1, "a.txt", placed_bytes, ann);
  save(session(1).path, "pc content");
  settle();
  ASSERT_TRUE(session(1).pending);

  // Bob's acknowledgement, error and close for Ann's session change nothing.
  manager->on_message(bob_peer, bob, families::EditResult{sid(1), 1, families::EditOutcome::Applied, hash_of("x")});
  manager->on_message(bob_peer, bob, families::EditClose{sid(1), families::EditCloseReason::Deleted});
  manager->on_message(bob_peer, bob, families::EditError{sid(1), EditErrorCode::Io, std::nullopt});
  EXPECT_TRUE(session(1).pending);
  EXPECT_EQ(session(1).base, hash_of(placed_bytes));

  // A file id Ann announced is not Bob's to deliver.
  manager->on_message(ann_peer, ann, families::EditOpen{sid(2), fid(2), "b.txt", 1, hash_of("b"), std::nullopt});
  EXPECT_FALSE(manager->expects_file(kBob, fid(2)));
  EXPECT_TRUE(manager->expects_file(kAnn, fid(2)));

  // Bob's list names Ann's session: closed as unknown for Bob, no version.
  std::vector<Bytes> ids{sid_bytes(1)};
  manager->on_message(bob_peer, bob, families::EditSessions{ids});
  const auto to_bob = bob->wait_for(1);
  ASSERT_EQ(to_bob.size(), 1u);
  EXPECT_EQ(to_bob[0], families::EditMsg(families::EditClose{sid(1), families::EditCloseReason::Unknown}));

  // Ann's own close ends it; the pending snapshot goes, the file stays.
  const auto snapshot = session(1).pending->snapshot;
  manager->on_message(ann_peer, ann, families::EditClose{sid(1), families::EditCloseReason::Deleted});
  EXPECT_EQ(manager->book().find(sid(1)), nullptr);
  EXPECT_FALSE(fs::exists(snapshot));
  EXPECT_TRUE(fs::exists(dir / "Editing" / "a.txt"));
}

TEST_F(EditRig, SavesBecomeVersionsOnceStill) {
  offer(ann_peer, 1, "a.txt", "phone", ann);
  const auto path = session(1).path;
  // The file as placed is no save.
  clock += 10'000;
  EXPECT_TRUE(manager->poll_once().empty());
  EXPECT_EQ(session(1).version, 0u);

  // Two saves within a second: read once, 1500 ms after the second was seen.
  save(path, "first save");
  EXPECT_TRUE(manager->poll_once().empty());
  clock += 500;
  save(path, "second save, longer");
  const auto wake = settle();
  EXPECT_EQ(wake, std::vector<std::string>{kAnn});
  auto s = session(1);
  EXPECT_EQ(s.version, 1u);
  ASSERT_TRUE(s.pending);
  EXPECT_EQ(s.pending->hash, hash_of("second save, longer"));
  EXPECT_EQ(s.pending->size, 19u);
  EXPECT_EQ(read_file(s.pending->snapshot), "second save, longer");
  EXPECT_EQ(s.pending->snapshot, dir / "data" / "edit-snapshots" / (id_text(sid(1)) + "-1"));
  EXPECT_EQ(s.saved_ms, clock.load());
  EXPECT_FALSE(fs::exists(dir / "data" / "edit-snapshots" / (id_text(sid(1)) + "-reading")));

  // A touch without a change of content: no version, no snapshot.
  touch(path);
  EXPECT_TRUE(settle().empty());
  EXPECT_EQ(session(1).version, 1u);

  // Saving the phone's content back: nothing pending, the old snapshot gone.
  save(path, "phone");
  EXPECT_TRUE(settle().empty());
  s = session(1);
  EXPECT_EQ(s.version, 2u);
  EXPECT_FALSE(s.pending);
  EXPECT_TRUE(fs::is_empty(dir / "data" / "edit-snapshots"));

  // A file that disappears keeps its session and is taken up when it returns.
  fs::remove(path);
  EXPECT_TRUE(manager->poll_once().empty());
  save(path, "back again");
  EXPECT_EQ(settle(), std::vector<std::string>{kAnn});
  EXPECT_EQ(session(1).version, 3u);
}

TEST_F(EditRig, ThePollerSleepsWhileNothingIsEditedAndTakesUpTheFirstFile) {
  if (!platform::testing::thread_wakeups("edit-poller")) GTEST_SKIP() << "the system does not count wake-ups";
  const auto wakeups = [] { return *platform::testing::thread_wakeups("edit-poller"); };
  spawn_edit_poller(manager);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto before = wakeups();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // A poller looking every 500 ms would have woken about four times.
  EXPECT_LE(wakeups() - before, 1u) << "no file is being edited";

  offer(ann_peer, 1, "a.txt", "phone", ann);
  save(session(1).path, "saved on the PC");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (session(1).version == 0 && std::chrono::steady_clock::now() < until) {
    clock += 1000;  // the stamp stands still on the manager's clock
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(session(1).version, 1u) << "the poller took up the saved file";
}

TEST_F(EditRig, AStampThatMovesIsNotRead) {
  offer(ann_peer, 1, "a.txt", "phone", ann);
  const auto path = session(1).path;
  for (int i = 0; i < 6; ++i) {
    save(path, "growing " + std::string(i * 10, 'x'));
    EXPECT_TRUE(manager->poll_once().empty());
    clock += 500;
  }
  EXPECT_EQ(session(1).version, 0u);

  // A clock that goes back counts as no time.
  clock -= 100'000;
  EXPECT_TRUE(manager->poll_once().empty());
  EXPECT_EQ(session(1).version, 0u);
}

// A writer that is still at it while the poller copies: its copy is dropped,
// and the file is read once it has stood still again.
class GrowingFs final : public companion::EditFs {
 public:
  std::optional<companion::FileStamp> file_stamp(const fs::path& p) const override { return disk.file_stamp(p); }
  bool path_exists(const fs::path& p) const override { return disk.path_exists(p); }
  std::expected<void, std::error_code> move_file(const fs::path& a, const fs::path& b) const override {
    return disk.move_file(a, b);
  }
  std::expected<void, std::error_code> move_no_replace(const fs::path& a, const fs::path& b) const override {
    return disk.move_no_replace(a, b);
  }
  std::expected<void, std::error_code> copy_file(const fs::path& a, const fs::path& b) const override {
    auto r = disk.copy_file(a, b);
    if (grow_next) {
      grow_next = false;
      std::ofstream(a, std::ios::app) << " and more";
    }
    return r;
  }
  void remove_file(const fs::path& p) const override { disk.remove_file(p); }
  std::expected<void, std::error_code> ensure_dir(const fs::path& p) const override { return disk.ensure_dir(p); }
  companion::DiskEditFs disk;
  mutable bool grow_next = false;
};

TEST_F(EditRig, AFileGrowingDuringTheCopyWaits) {
  auto growing = std::make_shared<GrowingFs>();
  EditManagerConfig c;
  c.editing_dir = dir / "Editing";
  c.data_dir = dir / "data";
  c.opener = opener;
  c.now_ms = [this] { return clock.load(); };
  c.fs = growing;
  manager = EditManager::load(std::move(c));
  offer(ann_peer, 1, "a.txt", "phone", ann);
  const auto path = session(1).path;
  save(path, "written");
  growing->grow_next = true;
  EXPECT_TRUE(settle().empty());
  EXPECT_EQ(session(1).version, 0u);
  EXPECT_TRUE(fs::is_empty(dir / "data" / "edit-snapshots"));
  EXPECT_EQ(settle().size(), 1u);
  EXPECT_EQ(read_file(session(1).pending->snapshot), "written and more");
}

TEST_F(EditRig, VersionsGoToThePhoneAndItsAnswersSettleThem) {
  offer(ann_peer, 1, "Report.txt", "phone", ann);
  save(session(1).path, "v1 on the pc");
  settle();
  manager->resend_pending_edits(kAnn, ann);
  const auto versions = ann->of<families::EditUpdate>();
  ASSERT_EQ(versions.size(), 1u);
  const auto& v = versions[0];
  EXPECT_EQ(v.session_id, sid(1));
  EXPECT_EQ(v.version, 1u);
  EXPECT_EQ(v.size, 12u);
  EXPECT_EQ(v.blake3, hash_of("v1 on the pc"));
  EXPECT_EQ(v.base_blake3, hash_of("phone"));
  ASSERT_EQ(ann->files.size(), 1u);
  EXPECT_EQ(ann->files[0].first.file_id, v.file_id);
  EXPECT_EQ(ann->files[0].first.name, "Report.txt");
  EXPECT_EQ(ann->files[0].second, "v1 on the pc");
  EXPECT_TRUE(session(1).pending->in_flight);

  // In flight: never sent twice.
  manager->resend_pending_edits(kAnn, ann);
  EXPECT_EQ(ann->of<families::EditUpdate>().size(), 1u);

  // Failed clears only in_flight; then it goes again.
  manager->on_message(ann_peer, ann, families::EditResult{sid(1), 1, families::EditOutcome::Failed, v.blake3});
  EXPECT_TRUE(session(1).pending);
  EXPECT_FALSE(session(1).pending->in_flight);
  manager->resend_pending_edits(kAnn, ann);
  EXPECT_EQ(ann->of<families::EditUpdate>().size(), 2u);

  // Applied clears it and deletes the snapshot.
  const auto snapshot = session(1).pending->snapshot;
  manager->on_message(ann_peer, ann, families::EditResult{sid(1), 1, families::EditOutcome::Applied, v.blake3});
  EXPECT_FALSE(session(1).pending);
  EXPECT_EQ(session(1).base, v.blake3);
  EXPECT_EQ(session(1).synced_ms, clock.load());
  EXPECT_FALSE(fs::exists(snapshot));

  // A phone without the edit capability gets nothing.
  save(session(1).path, "v2");
  settle();
  auto plain = std::make_shared<FakeLink>();
  plain->caps = false;
  manager->resend_pending_edits(kAnn, plain);
  EXPECT_TRUE(plain->sent.empty());
  EXPECT_FALSE(session(1).pending->in_flight);

  // A failed transfer leaves the version waiting.
  ann->fail_files = true;
  manager->resend_pending_edits(kAnn, ann);
  EXPECT_EQ(ann->of<families::EditUpdate>().back().version, 2u);
  EXPECT_FALSE(session(1).pending->in_flight);
  EXPECT_EQ(manager->list().front().state, "waiting");
}

TEST_F(EditRig, ANewerSaveWaitsForTheSendReadingTheOldSnapshot) {
  offer(ann_peer, 1, "a.txt", "phone", ann);
  save(session(1).path, "first");
  settle();
  const auto first = session(1).pending->snapshot;
  bool existed_during_send = false;
  bool once = false;
  ann->during_file = [&] {
    if (std::exchange(once, true)) return;
    save(session(1).path, "second");
    settle();  // version 2 replaces version 1 while version 1 is being sent
    existed_during_send = fs::exists(first);
  };
  manager->resend_pending_edits(kAnn, ann);
  EXPECT_TRUE(existed_during_send);
  EXPECT_EQ(ann->files.at(0).second, "first");
  EXPECT_FALSE(fs::exists(first));  // gone once the send ended
  EXPECT_EQ(session(1).pending->version, 2u);
  EXPECT_EQ(read_file(session(1).pending->snapshot), "second");
}

TEST_F(EditRig, ABadPhoneNameIsRefusedLocally) {
  offer(ann_peer, 1, "a.txt", "phone", ann);
  {
    // A name the phone's inbox rules refuse (as editing.json could carry).
    companion::Book b = manager->book();
    b.sessions.begin()->second.phone_name = "CON";
    companion::save_edit_sessions(manager->book_file(), b);
  }
  make();
  save(session(1).path, "new");
  settle();
  manager->resend_pending_edits(kAnn, ann);
  EXPECT_EQ(ann->of<families::EditUpdate>().size(), 1u);
  EXPECT_TRUE(ann->files.empty());
  EXPECT_FALSE(session(1).pending->in_flight);
}

TEST_F(EditRig, ReconnectAnnouncesClosesAndResends) {
  offer(ann_peer, 1, "mine.txt", "a", ann);
  offer(bob_peer, 2, "bobs.txt", "b", bob);
  save(session(1).path, "saved while away");
  ann_connected = false;
  EXPECT_EQ(settle(), std::vector<std::string>{kAnn});
  manager->poll_and_wake();  // nobody to wake
  EXPECT_FALSE(session(1).pending->in_flight);

  auto back = std::make_shared<FakeLink>();
  SessionId unknown = sid(9);
  std::vector<Bytes> ids{sid_bytes(1), sid_bytes(2), Bytes(unknown.begin(), unknown.end()), Bytes{1, 2, 3}};
  manager->on_message(ann_peer, back, families::EditSessions{ids});
  const auto sent = back->wait_for(4);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], families::EditMsg(families::EditOpened{sid(1), "Notepad", "mine.txt"}));
  EXPECT_EQ(sent[1], families::EditMsg(families::EditClose{sid(2), families::EditCloseReason::Unknown}));
  EXPECT_EQ(sent[2], families::EditMsg(families::EditClose{unknown, families::EditCloseReason::Unknown}));
  const auto* v = std::get_if<families::EditUpdate>(&sent[3]);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->blake3, hash_of("saved while away"));
}

TEST_F(EditRig, RestartAndSessionEnd) {
  offer(ann_peer, 1, "a.txt", "phone", ann);
  save(session(1).path, "one");
  settle();
  manager->resend_pending_edits(kAnn, ann);
  ASSERT_TRUE(session(1).pending->in_flight);

  // The phone's session ends: nothing in flight, its open requests dropped.
  manager->on_message(ann_peer, ann, families::EditOpen{sid(3), fid(3), "c.txt", 1, hash_of("c"), std::nullopt});
  manager->session_ended(kAnn);
  EXPECT_FALSE(session(1).pending->in_flight);
  EXPECT_TRUE(manager->pending_opens().empty());
  // A phone with nothing in flight and nothing asked leaves without a save.
  const auto events_before = [&] {
    std::lock_guard lock(event_mu);
    return events.size();
  }();
  manager->session_ended(kBob);
  manager->session_ended(kAnn);
  {
    std::lock_guard lock(event_mu);
    EXPECT_EQ(events.size(), events_before);
  }

  // A save made while the program was down becomes the next version.
  manager->resend_pending_edits(kAnn, ann);
  save(session(1).path, "made while down");
  make();
  EXPECT_FALSE(session(1).pending->in_flight);
  EXPECT_EQ(session(1).version, 1u);
  EXPECT_EQ(settle(), std::vector<std::string>{kAnn});
  EXPECT_EQ(session(1).version, 2u);
  EXPECT_EQ(read_file(session(1).pending->snapshot), "made while down");
}

TEST_F(EditRig, StopListAndEvents) {
  clock = 1000;
  offer(ann_peer, 1, "old.txt", "a", ann);
  clock = 2000;
  offer(ann_peer, 2, "new.txt", "b", ann);
  auto rows = manager->list();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "new.txt");
  EXPECT_EQ(rows[1].opened_ms, 1000u);
  EXPECT_EQ(rows[0].state, "open");
  fs::remove(dir / "Editing" / "old.txt");
  EXPECT_TRUE(manager->list()[1].missing);
  {
    std::lock_guard lock(event_mu);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().size(), 2u);
  }

  EXPECT_FALSE(manager->stop(id_text(sid(1)).substr(1)));  // 31 digits
  std::string upper = id_text(sid(1));
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(manager->stop(upper));
  EXPECT_FALSE(manager->stop(upper));
  EXPECT_EQ(ann->of<families::EditClose>().back(), (families::EditClose{sid(1), families::EditCloseReason::Stopped}));
  EXPECT_EQ(manager->list().size(), 1u);
  EXPECT_NE(read_file(manager->book_file()).find(id_text(sid(2))), std::string::npos);
  EXPECT_EQ(read_file(manager->book_file()).find(id_text(sid(1))), std::string::npos);
}

}  // namespace
}  // namespace velkrin::host::edit
