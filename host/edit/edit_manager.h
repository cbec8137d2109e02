#pragma once
// The host's edit sessions: a phone hands the PC a file to edit in a PC
// application, the PC places it in the Editing folder and opens it, and every
// save made on the PC goes back to the phone as a new version until the phone
// confirms it.
//
// One EditManager per host, shared by reference count. One mutex guards the
// book of sessions and the open requests; every change and the save of
// editing.json (with the edits event) happen under it. Nobody holds it while
// sending to a phone, opening a file or copying and hashing a file. Messages
// from a phone act only on sessions and open requests of that very phone.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "companion/edit/edit_book.h"
#include "companion/edit/edit_fs.h"
#include "core/families/edit.h"
#include "host/edit/edit_link.h"
#include "host/events/host_event.h"

namespace velkrin::host::edit {

// The log target of the edit feature's lines.
inline constexpr std::string_view kEditLogTarget = "velkrin::edit";

using families::SessionId;

// At most this many files are open for editing at once.
inline constexpr std::size_t kMaxEditSessions = 32;
// The poller's period and how long a file's stamp must stand still before
// the file is read.
inline constexpr std::uint64_t kPollPeriodMs = 500;
inline constexpr std::uint64_t kStableMs = 1500;

// The phone a message came from.
struct EditPeer {
  std::string id;    // device id text
  std::string name;  // its name
};

// A phone's request to edit a file, waiting for the file itself.
struct PendingOpen {
  families::EditOpen offer;
  EditPeer peer;
};

struct EditManagerConfig {
  std::filesystem::path editing_dir;
  std::filesystem::path data_dir;  // editing.json and edit-snapshots live here
  std::shared_ptr<EditOpener> opener;
  // The edits host event, with the current list; raised under the lock.
  std::function<void(std::vector<events::EditSessionView>)> edits_event;
  // The live session of a phone, none when it is not connected.
  std::function<std::shared_ptr<EditLink>(std::string_view peer_id)> link_for_peer;
  // Now, in ms since 1970; the system clock when empty.
  std::function<std::uint64_t()> now_ms;
  // The disk; the real one when null.
  std::shared_ptr<const companion::EditFs> fs;
};

// The text of a 16-byte id: 32 lower-case hexadecimal digits.
std::string id_text(const SessionId& id);

// What the poller waits on between its passes: whether any file is being
// edited, and the manager's end. Shared with the poller's thread, which holds
// the manager itself only weakly.
struct PollerWake {
  std::mutex mutex;
  std::condition_variable changed;
  bool watching = false;  // the book holds a session; guarded by mutex
  bool gone = false;      // the manager has ended; guarded by mutex
};

class EditManager : public std::enable_shared_from_this<EditManager> {
 public:
  ~EditManager();

  // Reads editing.json (an unreadable one is set aside, the book starts
  // empty). Never fails.
  static std::shared_ptr<EditManager> load(EditManagerConfig config);

  // One edit record from a phone, on that session's reader thread; long work
  // goes to threads of its own.
  void on_message(const EditPeer& peer, const std::shared_ptr<EditLink>& link, families::EditMsg msg);

  // Whether a file this phone finished sending is one it asked to edit.
  bool expects_file(std::string_view peer_id, const families::FileId& file_id) const;
  // The body of the thread started for such a file (received path and its
  // BLAKE3): places it, opens it and answers the phone.
  void open_edit_file(const std::string& peer_id, const families::FileId& file_id,
                      const std::filesystem::path& received, const families::Digest& blake3,
                      const std::shared_ptr<EditLink>& link);

  // The phone's session ended: nothing of its is in flight any more and its
  // open requests are dropped.
  void session_ended(std::string_view peer_id);

  // Sends every saved version of this phone's sessions that is neither
  // acknowledged nor in flight. Blocking.
  void resend_pending_edits(const std::string& peer_id, const std::shared_ptr<EditLink>& link);

  // One pass of the poller at the manager's clock: the phones with a new
  // pending version, sorted, each once.
  std::vector<std::string> poll_once();
  // poll_once, then the resend for each of those phones that is connected,
  // each on a thread of its own.
  void poll_and_wake();

  // The user interface's list, newest opened first.
  std::vector<events::EditSessionView> list() const;
  // Ends a session for good (its file stays); the phone, when connected, is
  // told "stopped". False when the id is not 32 hexadecimal digits or names
  // no session.
  bool stop(std::string_view id);
  // The path of a session's file; nullopt when no session has the id.
  std::optional<std::filesystem::path> path_of(const SessionId& id) const;
  const std::shared_ptr<EditOpener>& opener() const { return config_.opener; }

  // For tests: a copy of the book, and the open requests as (peer, file id text).
  companion::Book book() const;
  std::vector<std::pair<std::string, std::string>> pending_opens() const;
  const std::filesystem::path& snapshot_folder() const { return snapshot_folder_; }
  const std::filesystem::path& book_file() const { return book_file_; }
  const std::shared_ptr<PollerWake>& poller_wake() const { return wake_; }

 private:
  // Deletes snapshots, except one a send is reading: that one goes when the
  // send ends.
  class SnapshotFs final : public companion::EditFs {
   public:
    explicit SnapshotFs(std::shared_ptr<const companion::EditFs> base) : base_(std::move(base)) {}
    std::optional<companion::FileStamp> file_stamp(const std::filesystem::path& p) const override {
      return base_->file_stamp(p);
    }
    bool path_exists(const std::filesystem::path& p) const override { return base_->path_exists(p); }
    std::expected<void, std::error_code> move_file(const std::filesystem::path& from,
                                                   const std::filesystem::path& to) const override {
      return base_->move_file(from, to);
    }
    std::expected<void, std::error_code> move_no_replace(const std::filesystem::path& from,
                                                         const std::filesystem::path& to) const override {
      return base_->move_no_replace(from, to);
    }
    std::expected<void, std::error_code> copy_file(const std::filesystem::path& from,
                                                   const std::filesystem::path& to) const override {
      return base_->copy_file(from, to);
    }
    void remove_file(const std::filesystem::path& p) const override;
    std::expected<void, std::error_code> ensure_dir(const std::filesystem::path& p) const override {
      return base_->ensure_dir(p);
    }
    void begin_read(const std::filesystem::path& p) const;
    void end_read(const std::filesystem::path& p) const;

   private:
    const std::shared_ptr<const companion::EditFs> base_;
    mutable std::mutex mutex_;
    mutable std::multiset<std::filesystem::path> reading_;  // guarded by mutex_
    mutable std::set<std::filesystem::path> doomed_;        // guarded by mutex_
  };

  explicit EditManager(EditManagerConfig config);
  std::uint64_t now() const;
  // Writes editing.json and raises the edits event; the lock is held.
  void save_locked();
  // Tells the poller whether the book holds a session; the lock is held.
  void note_watching_locked();
  void raise_locked();
  void on_offer(const EditPeer& peer, const std::shared_ptr<EditLink>& link, const families::EditOpen& offer);
  void on_sessions(const EditPeer& peer, const std::shared_ptr<EditLink>& link, const families::EditSessions& list);
  std::expected<std::filesystem::path, std::string> place_locked(const std::filesystem::path& received,
                                                                 const std::string& name);
  // The lock is held: the session of that phone with that id.
  companion::Session* owned_locked(const EditPeer& peer, const SessionId& id);

  const EditManagerConfig config_;
  const std::shared_ptr<SnapshotFs> fs_;
  const std::filesystem::path book_file_;
  const std::filesystem::path snapshot_folder_;

  mutable std::mutex mutex_;
  companion::Book book_;  // guarded by mutex_
  // (peer id, file id text) -> request: another phone cannot claim a file id.
  std::map<std::pair<std::string, std::string>, PendingOpen> pending_opens_;  // guarded by mutex_
  const std::shared_ptr<PollerWake> wake_ = std::make_shared<PollerWake>();
};

// Starts the thread "edit-poller": every 500 ms one poll_and_wake while a
// file is being edited (with none it sleeps until the first), until the
// manager is gone. It holds only a weak reference.
void spawn_edit_poller(const std::shared_ptr<EditManager>& manager);

}  // namespace velkrin::host::edit
