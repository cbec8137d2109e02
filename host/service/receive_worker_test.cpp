/*
 * Runs the receive worker against a really started host, with the session's side replaced by a
 * channel the test fills itself. A worker test queues session events, usually drops the sender,
 * and then calls receive_worker on its own thread, so everything has been handled once the call
 * returns and no waiting is needed. Results are read from the host's event log, the sync history
 * and the host's tables, the tables under their own mutexes. The file handlers and transfer_mbps
 * are also called directly, without a channel.
 */
#include "host/service/receive_worker.h"

#include <gtest/gtest.h>

#include "core/families/backup_file_id.h"
#include "core/session/memory_connection.h"
#include "core/session/session_test_util.h"
#include "host/backup/backup_service.h"
#include "platform/path_text.h"
#include "host/service/running_host_test_util.h"
#include "host/sync/sync_session.h"
#include "platform/testing/links.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::host {
namespace {

namespace fs = std::filesystem;

class ReceiveWorker : public testing::RunningHost {
 protected:
  // A worker context whose channel the test feeds; the sender is kept here.
  ReceiveContext context(std::uint64_t session_no = 7) {
    // Each call makes a new channel and replaces sender_, so a test that needs a second run must
    // call this again. ctx.session stays null unless the test sets it.
    auto [tx, rx] = session::make_channel<session::SessionEvent>();
    sender_ = std::move(tx);
    ReceiveContext ctx;
    ctx.events = std::move(rx);
    ctx.peer_name = "Phone";
    ctx.peer_id = "PEER";
    ctx.started = std::chrono::steady_clock::now();
    ctx.host = host_;
    ctx.session_no = session_no;
    return ctx;
  }
  // Size, hash and id are fixed values, not computed from the file at path, so a test can tell
  // that an event repeats what the session handed over.
  session::FileReceived received(const fs::path& path) {
    session::FileReceived f;
    f.path = path;
    f.size = 3;
    f.blake3.fill(0xAB);
    f.file_id.fill(0x01);
    return f;
  }
  session::EventSender sender_;
};

TEST_F(ReceiveWorker, ItemsBecomeEventsInOrderAndTheEndIsReportedLast) {
  auto ctx = context();
  platform::testing::write_file(inbox() / "a.txt", "abc");
  // 0xFF can't occur in UTF-8, so this item's event gives its length of 2 but no text, in spite of
  // the text/plain type.
  wire::Clipboard not_utf8{1, "text/plain", {0xFF, 0xFE}, 0, std::nullopt};
  wire::Clipboard capitals{2, "TEXT/PLAIN", {'h', 'i'}, 0, "<b>hi</b>"};
  wire::Clipboard image{3, "image/png", {0x89, 'P'}, 0, std::nullopt};
  sender_.send(session::TextReceived{wire::Text{1, "hello", "<b>hello</b><script>x()</script>"}});
  sender_.send(session::ClipboardReceived{not_utf8});
  sender_.send(session::ClipboardReceived{capitals});
  sender_.send(session::ClipboardReceived{image});
  sender_.send(received(inbox() / "a.txt"));
  sender_.send(session::Revoked{});
  // Dropping the only sender closes the channel: the worker still handles the six queued items,
  // then ends with "disconnected". With the sender kept, the call below would go on waiting for a
  // next item.
  sender_ = {};  // the phone went away without a word
  receive_worker(std::move(ctx));

  // The history's own "changed" notices are not the worker's events.
  auto seen = take_events();
  std::erase_if(seen, [](const HostEvent& e) { return std::holds_alternative<events::Sync>(e); });
  // Six items sent plus the closed event, which has to be the last.
  ASSERT_EQ(seen.size(), 7u);
  const auto& text = std::get<events::Text>(seen[0]);
  EXPECT_EQ(text.text, "hello");
  EXPECT_EQ(text.via, "session");
  EXPECT_EQ(text.peer, "Phone");
  ASSERT_TRUE(text.html);
  EXPECT_EQ(text.html->find("script"), std::string::npos) << *text.html;

  const auto& c1 = std::get<events::Clipboard>(seen[1]);
  EXPECT_EQ(c1.len, 2u);
  EXPECT_EQ(c1.text, std::nullopt);
  const auto& c2 = std::get<events::Clipboard>(seen[2]);
  EXPECT_EQ(c2.text, "hi");
  EXPECT_EQ(c2.mime, "TEXT/PLAIN");
  EXPECT_EQ(std::get<events::Clipboard>(seen[3]).text, std::nullopt);

  const auto& file = std::get<events::File>(seen[4]);
  EXPECT_EQ(file.path, inbox() / "a.txt");
  EXPECT_EQ(file.file_id, "01010101010101010101010101010101");
  // Two hex digits per byte: 32 bytes of 0xAB give 64 digits, just as the 16 id bytes of 0x01 give
  // the 32 digits above.
  std::string abab;
  for (int i = 0; i < 32; ++i) abab += "ab";
  EXPECT_EQ(file.blake3, abab);
  EXPECT_EQ(std::get<events::Revoked>(seen[5]).peer_id, "PEER");
  const auto& closed = std::get<events::Closed>(seen[6]);
  EXPECT_EQ(closed.peer_id, "PEER");
  EXPECT_EQ(closed.why, "disconnected");

  // The text and the one clipboard item that is valid text of a "text/" type
  // join the history, newest first, as the phone's.
  ASSERT_TRUE(host_->sync);
  const auto clips = host_->sync->clip_items_snapshot();
  // One entry, the text message. The "TEXT/PLAIN" item got its text into the event but left
  // nothing in the history.
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].text, "hello");
  EXPECT_EQ(clips[0].src, "Phone");
  EXPECT_EQ(clips[0].from, "iphone");
  EXPECT_EQ(clips[0].via, "text");
  ASSERT_TRUE(clips[0].html);
  EXPECT_EQ(clips[0].html->find("script"), std::string::npos) << *clips[0].html;
}

TEST_F(ReceiveWorker, AReceivedTextClipboardIsHistoryAsAPaste) {
  auto ctx = context();
  // The charset parameter after the type doesn't stop the item from counting as text. Its entry is
  // marked "paste", where a text message's entry is marked "text".
  wire::Clipboard text{1, "text/plain;charset=utf-8", {'h', 'i'}, 0, std::nullopt};
  sender_.send(session::ClipboardReceived{text});
  sender_ = {};
  receive_worker(std::move(ctx));
  const auto clips = host_->sync->clip_items_snapshot();
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].text, "hi");
  EXPECT_EQ(clips[0].via, "paste");
}

TEST_F(ReceiveWorker, NothingAfterTheCloseIsHandled) {
  auto ctx = context();
  sender_.send(session::SessionClosed{"x"});
  // The sender stays open and this item is already queued, so only the close event itself can end
  // the worker here. The reason "x" is passed on unchanged instead of "disconnected".
  sender_.send(session::TextReceived{wire::Text{1, "late", std::nullopt}});
  receive_worker(std::move(ctx));
  const auto seen = take_events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<events::Closed>(seen[0]).why, "x");
}

TEST_F(ReceiveWorker, AFileOutsideTheInboxOrBehindALinkIsNeverShown) {
  platform::testing::TempDir elsewhere("velkrin-elsewhere");
  platform::testing::write_file(elsewhere.path() / "secret.txt", "abc");
  VELKRIN_SYMLINK_OR_SKIP(elsewhere.path(), inbox() / "link");
  platform::testing::write_file(inbox() / "gone.txt", "abc");
  // Written and then removed, so the path lies under the inbox but no longer leads to a file.
  fs::remove(inbox() / "gone.txt");
  // The reason depends on where the path lies once ".." is resolved. "link/secret.txt" and
  // "gone.txt" lie under the inbox and fail only on disk, while "../escape.txt" begins with the
  // inbox's path yet ends up beside it, the same as a wholly foreign path.
  struct Case {
    fs::path path;
    std::string reason;
  } cases[] = {
      {inbox() / "link" / "secret.txt", "symlink_in_path"},
      {elsewhere.path() / "secret.txt", "path_escapes_inbox"},
      {inbox() / ".." / "escape.txt", "path_escapes_inbox"},
      {inbox() / "gone.txt", "symlink_in_path"},
  };
  auto ctx = context();
  for (const auto& c : cases) {
    const auto event = handle_received_file(*host_, ctx, received(c.path));
    const auto* failed = std::get_if<events::FileFailed>(&event);
    ASSERT_NE(failed, nullptr) << c.path;
    EXPECT_EQ(failed->code, 307) << c.path;
    EXPECT_EQ(failed->reason, c.reason) << c.path;
    EXPECT_EQ(failed->reason_text, "received file not inside the inbox or reached through a link");
    EXPECT_EQ(failed->name, platform::path_utf8(c.path.filename()));
  }
  // Left where it was.
  EXPECT_EQ(platform::testing::read_file(elsewhere.path() / "secret.txt"), "abc");
}

TEST_F(ReceiveWorker, AFailedFileCarriesTheReasonTheSessionRecorded) {
  auto ctx = context();
  // The code comes from the event itself, but reason and detail come from the session's record.
  // This context has no session, so both stay absent.
  session::FileFailed f{"doc.pdf", {}, wire::ErrorCode::FileHashMismatch};
  auto event = handle_failed_file(*host_, ctx, f);
  auto failed = std::get<events::FileFailed>(event);
  EXPECT_EQ(failed.name, "doc.pdf");
  EXPECT_EQ(failed.code, static_cast<std::uint16_t>(wire::ErrorCode::FileHashMismatch));
  EXPECT_EQ(failed.reason, std::nullopt);
  EXPECT_EQ(failed.reason_text, std::nullopt);
}

// A backup file whose transfer fails: backup_failed names the session's
// reason word (as the phone's own transfer report does), never the detail
// text; the code's name only when the session recorded no reason.
TEST_F(ReceiveWorker, AFailedBackupFileIsReportedByItsReasonWord) {
  {
    std::lock_guard lock(host_->backup_mutex);
    host_->backup_settings.folder = platform::path_utf8(temp_.path() / "Backups");
  }
  ASSERT_TRUE(host_->backup);
  // A session handle over in-memory connections, with no phone behind it. The test needs it only
  // for file_outcomes, where the reason for a failed file is found by its file id.
  auto writer = std::make_shared<session::SessionWriter>(std::make_unique<wire::RecordWriter>(
      std::make_unique<session::MemoryConnection>(std::make_shared<session::MemoryConnection::State>()),
      Bytes(32, 0x5A)));
  auto session = std::make_shared<session::SessionHandle>(writer, std::make_shared<session::PendingReplies>(),
                                                          std::make_unique<session::MemoryConnection>(),
                                                          std::make_shared<session::ProgressSlot>(), 0, 0,
                                                          std::chrono::seconds(30));
  // Two items alike but for their fingerprints: worded gets a recorded reason, bare gets none.
  families::HaveItem worded, bare;
  worded.fp.fill(0x21);
  bare.fp.fill(0x22);
  for (auto* it : {&worded, &bare}) {
    // The id is derived from the fingerprint, so the shared name "IMG.jpg" doesn't matter when a
    // failure is matched to its item.
    it->file_id = families::backup_file_id(it->fp, false);
    it->name = "IMG.jpg";
    it->size = 3;
    it->kind = families::BackupItemKind::Photo;
    it->created_ms = 1715953501000;
  }
  // The run has to be started and its batch taken in before the failures arrive, because only a
  // file the backup expects is reported as backup_failed. Otherwise it would be an ordinary
  // file_failed.
  host_->backup->handle("PEER", nullptr, families::BackupStart{1, "phone-1", "Anna", 0, 0, std::nullopt});
  host_->backup->handle("PEER", nullptr, families::BackupBatch{1, 1, {worded, bare}});
  ASSERT_TRUE(host_->backup->expects("PEER", worded.file_id));
  session->file_outcomes.record(worded.file_id,
                                wire::error_new(wire::ErrorCode::NoSpace, "no_space: 12 MB short on C:"));
  take_events();

  auto ctx = context();
  ctx.session = session;
  sender_.send(session::FileFailed{"IMG.jpg", worded.file_id, wire::ErrorCode::NoSpace});
  sender_.send(session::FileFailed{"IMG.jpg", bare.file_id, wire::ErrorCode::Io});
  sender_ = {};
  receive_worker(std::move(ctx));
  std::vector<std::string> errors;
  for (const auto& e : take_events()) {
    if (const auto* f = std::get_if<events::BackupFailed>(&e)) errors.push_back(f->error);
    EXPECT_FALSE(std::holds_alternative<events::FileFailed>(e));
  }
  // In sending order: "no_space: 12 MB short on C:" is cut to the word before the colon, and the
  // item without a record falls back to the name of its code.
  EXPECT_EQ(errors, (std::vector<std::string>{"no_space", std::string(wire::error_code_name(wire::ErrorCode::Io))}));
}

TEST_F(ReceiveWorker, TheEndRemovesOnlyItsOwnLiveEntry) {
  // The table holds session 8 in both rounds. When session 7 ends, the entry belongs to a newer
  // session and must stay, or a connected phone would vanish from the table; when session 8 ends,
  // it goes.
  for (std::uint64_t mine : {7u, 8u}) {
    auto newer = std::make_shared<LiveSession>();
    newer->session_number = 8;
    {
      std::lock_guard lock(host_->tables.live_mutex);
      host_->tables.live["PEER"] = newer;
    }
    auto ctx = context(mine);
    sender_ = {};
    receive_worker(std::move(ctx));
    std::lock_guard lock(host_->tables.live_mutex);
    EXPECT_EQ(host_->tables.live.contains("PEER"), mine == 7u) << mine;
    ASSERT_EQ(take_events().size(), 1u);  // closed either way
  }
  std::lock_guard lock(host_->tables.last_end_mutex);
  EXPECT_TRUE(host_->tables.last_end.contains("PEER"));
}

TEST_F(ReceiveWorker, TheEndOfASyncingSessionEndsItsSyncThreadWhileOthersStillHoldTheSession) {
  session::testkit::SessionRig phone;
  // Both sides carry the same sync capabilities, so that the session can be bound to sync below.
  phone.phone_caps = kCapSyncClip | kCapSyncNote;
  phone.hooks.caps.extra_caps = kCapSyncClip | kCapSyncNote;
  phone.start();
  ASSERT_TRUE(bind_sync_session(host_->sync, phone.accepted->session, "PEER"));
  EXPECT_EQ(host_->sync->sync_threads->count(), 1u);
  auto ctx = context();
  ctx.session = phone.accepted->session;
  sender_ = {};
  receive_worker(std::move(ctx));
  // Waits up to ten seconds for the thread count to fall to 0. The rig still holds the session, so
  // the thread must be ended by the session's end, not by the last handle going away.
  EXPECT_TRUE(host_->sync->sync_threads->wait_at_most(0, std::chrono::seconds(10)));
  {
    std::lock_guard lock(host_->sync->mutex);
    EXPECT_TRUE(host_->sync->peers.empty());
  }
  std::vector<std::string> statuses;
  for (const auto& e : take_events()) {
    if (const auto* s = std::get_if<events::Sync>(&e)) {
      EXPECT_EQ(s->peer_id, std::optional<std::string>("PEER"));
      statuses.push_back(s->status);
    }
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"syncing", "off"}));
}

TEST_F(ReceiveWorker, AResumeRecordOfANewerSessionIsLeftForIt) {
  auto ctx = context();
  // One second after this session's start, so the record belongs to a later session and the first
  // run must leave it.
  const auto later = ctx.started + std::chrono::seconds(1);
  {
    std::lock_guard lock(host_->tables.resume_mutex);
    host_->tables.resume["PEER"] = ResumeRecord{std::chrono::milliseconds(2500), later};
  }
  sender_ = {};
  receive_worker(std::move(ctx));
  {
    std::lock_guard lock(host_->tables.resume_mutex);
    EXPECT_TRUE(host_->tables.resume.contains("PEER"));
    // Now an hour older than the start of the next context, so the second run removes the record.
    host_->tables.resume["PEER"].established = std::chrono::steady_clock::now() - std::chrono::hours(1);
  }
  ctx = context();
  sender_ = {};
  receive_worker(std::move(ctx));
  std::lock_guard lock(host_->tables.resume_mutex);
  EXPECT_FALSE(host_->tables.resume.contains("PEER"));
}

TEST_F(ReceiveWorker, AQueuedItemAfterTheHostIsGoneRaisesNothing) {
  auto ctx = context();
  // Only the context's link is cut; the fixture's host lives on, so an event raised by mistake
  // would still reach the log. Not even the closed event may appear.
  ctx.host = std::weak_ptr<Host>{};
  sender_.send(session::TextReceived{wire::Text{1, "hi", std::nullopt}});
  sender_ = {};
  receive_worker(std::move(ctx));
  EXPECT_TRUE(take_events().empty());
}

TEST(TransferMbps, MillionsOfBytesPerSecondWithTwoDecimals) {
  using std::chrono::milliseconds;
  // The second count is taken off the first: (1,000,000,000 - 600,000,000) bytes in 4 s are 100
  // million a second.
  EXPECT_EQ(transfer_mbps(1'000'000'000, 600'000'000, milliseconds(4000)), "100.00");
  EXPECT_EQ(transfer_mbps(3'000'000, 0, milliseconds(2000)), "1.50");
  // A difference below zero counts as 0 instead of wrapping round to a huge rate, and a duration
  // of zero gives 0.00 instead of a division by zero.
  EXPECT_EQ(transfer_mbps(10, 20, milliseconds(1000)), "0.00");
  EXPECT_EQ(transfer_mbps(10, 0, milliseconds(0)), "0.00");
}

}  // namespace
}  // namespace velkrin::host
