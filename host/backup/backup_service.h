#pragma once
// Photo backup on the PC: the worker that answers a phone's Start, Batch and
// Done, the table of open runs (one per phone), the table of files asked
// for, and the placement of those files as they arrive.
//
// Locks: the run table's lock comes before the expected-file lock when both
// are held. Neither is held while a reply is sent or an event raised.
//
// Markers are written by one saver thread per phone folder with an open
// run: under the run lock a run only copies its manifest and hands the copy
// over (a copy still waiting is replaced); the end of a run (Done, a
// replacing Start, the end of the session) waits for the write, bounded,
// after the lock is released, and a folder left without a run lets its
// saver go.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "companion/backup/backup_settings.h"
#include "companion/backup/manifest.h"
#include "core/families/backup.h"
#include "host/backup/folder_history.h"
#include "host/events/host_event.h"
#include "host/saving/latest_saver.h"

namespace velkrin::host::backup {

// 512 MiB: the room a run keeps free beside what it asks for.
inline constexpr std::uint64_t kBackupReserve = 536870912;
// A marker rewrite every this many placed files.
inline constexpr std::uint64_t kMarkerEvery = 20;
inline constexpr std::string_view kWriteTestFile = ".velkrin-write-test";

// A file the PC asked a phone for.
struct ExpectedBackupFile {
  std::string device_id;  // the phone whose run asked for it
  std::string item_id;    // hex of the fingerprint
  std::string name;
  std::string kind;
  std::uint64_t size = 0;
  std::int64_t created_ms = 0;
  std::optional<std::int64_t> modified_ms;
  std::optional<std::int32_t> tz_min;
};

struct BackupRun {
  companion::Manifest manifest;
  bool free_known = false;
  std::uint64_t free = 0;  // still unclaimed by this run
  std::string phone_name;
  std::filesystem::path folder;  // the phone folder
  std::set<std::string> pending;
  std::uint64_t run_id = 0;
  std::uint64_t sent = 0;
  std::uint64_t unsaved = 0;
  // The connection rank of the session that started the run: the end of an
  // older session of the same phone, noticed late, leaves the run alone.
  std::uint64_t session_rank = 0;
  // The folder's files, read when its marker was found damaged: items the
  // phone offers are matched with them before they are asked for.
  std::shared_ptr<FolderHistory> found;
};

// One row of the status view.
struct BackupPhone {
  std::string phone;
  std::filesystem::path folder;
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> last_ms;
  bool running = false;
  std::uint64_t sent_this_run = 0;
};

// What the service needs of the host; every callable may run on any thread.
struct BackupEnv {
  std::function<companion::BackupSettings()> settings;  // a snapshot
  std::function<std::filesystem::path()> pictures;
  HostEventSink events;  // may be null
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space;  // default free_disk_space
  std::function<std::uint64_t()> now_ms;                                                 // default unix_now_ms
};

// Sends one reply frame to the phone of a job.
using ReplySender = std::function<std::expected<void, wire::ProtocolError>(const wire::Frame&)>;

// Free bytes for the user on the volume of the nearest existing folder at
// or above path; nullopt when none exists or the system cannot say.
std::optional<std::uint64_t> free_disk_space(const std::filesystem::path& path);

// The base folder for settings: the configured one when set and not blank,
// else "iPhone Backup" in pictures.
std::filesystem::path backup_folder_path(const companion::BackupSettings& settings,
                                         const std::filesystem::path& pictures);

class BackupService {
 public:
  // Starts the worker thread ("backup"); it ends when the service is
  // dropped or closed.
  static std::shared_ptr<BackupService> start(BackupEnv env);
  // A service without a worker: jobs are handled by handle() on the caller's
  // thread (tests).
  static std::shared_ptr<BackupService> without_worker(BackupEnv env);
  // Ends the open runs and writes their markers (bounded, as a saver's end is).
  ~BackupService();
  BackupService(const BackupService&) = delete;
  BackupService& operator=(const BackupService&) = delete;

  // Queues one message of a phone for the worker; false once closed. Any
  // thread; never blocks on the work.
  // session_rank: the connection rank of the session the message came on.
  bool post(std::string device_id, std::uint64_t session_rank, ReplySender reply, families::BackupMsg msg);
  // Stops taking jobs and waits for the worker (not from the worker itself).
  void close();

  // Handles one message at once on the calling thread.
  void handle(const std::string& device_id, const ReplySender& reply, const families::BackupMsg& msg,
              std::uint64_t session_rank = 0);

  // Whether device_id's run asked for the file (the file is then this
  // service's to place). Any thread.
  bool expects(const std::string& device_id, const families::FileId& file_id) const;
  // Places a received file the phone's run asked for: the backup_item event,
  // or backup_failed; nullopt when the file is not one of this phone's
  // (nothing done). Receive-worker thread.
  std::optional<HostEvent> place(const std::string& device_id, const std::filesystem::path& received,
                                 const families::FileId& file_id);
  // A transfer of an asked-for file failed: backup_failed; nullopt when the
  // file is not one of this phone's.
  std::optional<HostEvent> transfer_failed(const std::string& device_id, const families::FileId& file_id,
                                           const std::string& why);
  // The phone's session of this connection rank ended: its run closes
  // (marker written) and its expected files are forgotten, unless the run was
  // started on a newer session.
  void session_ended(const std::string& device_id, std::uint64_t session_rank = UINT64_MAX);
  // Ends every open run (each marker handed to its saver) and forgets the
  // files they expected, as the end of their sessions would: at quit, before
  // the markers are flushed. Any thread.
  void end_runs();
  // Hands the marker of every open run with placements not yet handed over
  // to its saver, the runs going on. Any thread.
  void save_runs();

  // Rows of the status view for the base folder, built under the run
  // table's lock (an open run's counts come from its manifest in memory).
  std::vector<BackupPhone> phones(const std::filesystem::path& base) const;

  // For tests: a copy of a phone's run.
  std::optional<BackupRun> run_of(const std::string& device_id) const;

  // Waits until every marker handed over so far is written (or failed);
  // true when all were written within limit. Any thread.
  bool flush_markers(std::chrono::milliseconds limit);
  // Marker writes of all folders so far.
  LatestSaver::Counts marker_counts() const;

  // How long the end of a run waits for its marker.
  static constexpr std::chrono::milliseconds kMarkerFlush{5000};

 private:
  explicit BackupService(BackupEnv env);
  struct Job {
    std::string device_id;
    std::uint64_t session_rank = 0;
    ReplySender reply;
    families::BackupMsg msg;
  };
  // The worker's side of the queue: shared with the worker thread, which
  // reaches the service only through a weak pointer, so a service whose last
  // owner lets go on the worker itself leaves the thread nothing freed.
  struct Queue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Job> jobs;  // guarded by mutex
    bool closed = false;   // guarded by mutex
  };
  static void worker_loop(const std::shared_ptr<Queue>& queue, const std::weak_ptr<BackupService>& service);
  void close_queue();
  void emit(HostEvent event) const;
  void send(const ReplySender& reply, const wire::Frame& frame) const;
  void on_start(const std::string& device_id, const ReplySender& reply, const families::BackupStart& start,
                std::uint64_t session_rank);
  void on_batch(const std::string& device_id, const ReplySender& reply, const families::BackupBatch& batch);
  void on_done(const std::string& device_id, const ReplySender& reply, const families::BackupDone& done);
  // Hands a copy of the run's marker to its folder's saver; a failed write
  // is logged there. Run-table lock held.
  void save_marker(const BackupRun& run);
  // Ends the phone's run, if any (its marker handed to the saver), and
  // forgets the files it still expected; the run's folder. Under runs_mutex_.
  std::optional<std::filesystem::path> end_run_locked(const std::string& device_id);
  // Waits, bounded, for the folder's marker writes. No lock held.
  void flush_marker(const std::filesystem::path& folder);
  // The same after the run of the folder ended: its saver goes too unless a
  // run uses the folder again. No lock held.
  void flush_ended(const std::filesystem::path& folder);
  std::shared_ptr<LatestSaver> saver_for(const std::filesystem::path& folder);

  BackupEnv env_;

  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::thread worker_;

  mutable std::mutex runs_mutex_;
  std::map<std::string, BackupRun, std::less<>> runs_;  // guarded by runs_mutex_
  mutable std::mutex expected_mutex_;
  std::map<families::FileId, ExpectedBackupFile> expected_;  // guarded by expected_mutex_
  // Taken alone, or inside the run-table lock.
  mutable std::mutex savers_mutex_;
  std::map<std::filesystem::path, std::shared_ptr<LatestSaver>> savers_;  // guarded by savers_mutex_; per folder
};

}  // namespace velkrin::host::backup
