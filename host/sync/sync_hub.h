#pragma once
// The sync hub: the host's one owner of the PC's replica of the notes and the
// clipboard history, of the table of phones with a sync session, and of the
// clipboard-history settings.
//
// Every change to the replica is made under `mutex` (the replica lock) and
// ends in commit_and_push: the per-phone batches are computed under the lock
// together with the change, then, with the lock released, the snapshot is
// saved, the user interface hears "changed" and the phones get their batches.
// The lock is never held across file or network I/O.
//
// Two locks, never held together: `mutex` guards replica, peers and
// next_session_no; `settings_mutex` guards settings.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "companion/settings/sync_settings.h"
#include "companion/sync/clip_history.h"
#include "companion/sync/notes.h"
#include "companion/sync/records.h"
#include "companion/sync/replica_store.h"
#include "companion/sync/sync_peer.h"
#include "companion/sync/writer_bound.h"
#include "core/session/responder_config.h"
#include "core/session/session_handle.h"
#include "host/events/host_event.h"
#include "host/saving/latest_saver.h"
#include "host/sync/thread_tally.h"

namespace velkrin::host {

// One phone with a bound sync session.
struct SyncPeerEntry {
  companion::sync::SyncPeer sync;
  std::shared_ptr<session::SessionHandle> session;  // null only in tests that drive the table by hand
};

// Device id texts of the phones paired with this PC and not revoked; nullopt
// when they cannot be told.
using PairedDevicesFn = std::function<std::optional<std::vector<std::string>>()>;

struct SyncHubParts {
  std::filesystem::path replica_path;   // sync/replica.json
  std::filesystem::path settings_path;  // sync/settings.json
  // Null: the replica lives in memory only (no protection for the current
  // user, or a host built by a test).
  std::shared_ptr<companion::sync::ReplicaFile> file;
  std::string pc_name;
  HostEventSink events;
  PairedDevicesFn paired_devices;
  companion::sync::Replica replica = companion::sync::fresh_replica();
  companion::SyncSettings settings;
  std::function<std::uint64_t()> now_ms;  // empty: the system clock
  // What each phone's notes may take of the store.
  companion::sync::WriterLimits note_limits = companion::sync::kPhoneNoteLimits;
};

class SyncHub {
 public:
  // A hub with a fresh replica kept in memory, no events and no phones.
  SyncHub();
  explicit SyncHub(SyncHubParts parts);

  std::filesystem::path replica_path;
  std::filesystem::path settings_path;
  const std::string pc_name;

  std::mutex mutex;  // the replica lock
  companion::sync::Replica replica;                  // guarded by mutex
  std::map<std::string, SyncPeerEntry> peers;        // guarded by mutex; key: the phone's device id text
  std::uint64_t next_session_no = 1;                 // guarded by mutex; only grows
  // Holds each phone's operations in "note" to its limits; guarded by mutex.
  companion::sync::WriterBound note_bound;

  std::mutex settings_mutex;  // the settings lock
  companion::SyncSettings settings;  // guarded by settings_mutex

  const std::shared_ptr<companion::sync::ReplicaFile>& file() const { return file_; }

  // The running sync session threads (sync_session.h); shared with them.
  const std::shared_ptr<ThreadTally> sync_threads = std::make_shared<ThreadTally>();

  // Raises a host event through the hub's sink, when it has one; the
  // caller's thread, with no hub lock held.
  void emit(HostEvent event) const;

  // The time stamps of local operations come from; any thread.
  std::uint64_t now_ms() const;

  // Copies under the settings lock; any thread.
  companion::SyncSettings sync_settings_snapshot();
  // Replaces the hub's copy (the caller has written settings.json first).
  void replace_settings(const companion::SyncSettings& next);

  // The user interface's lists of what the replica holds now; any thread.
  // Under the replica lock they only take the records (shared, cow.h).
  std::vector<companion::sync::ClipItem> clip_items_snapshot();
  std::vector<companion::sync::NoteItem> note_items_snapshot();
  // The records of namespace ns alone, shared with the replica; no pending
  // operations, no logs. Takes the replica lock.
  companion::sync::Streams records_snapshot(std::string_view ns);

  // The common tail of every local change. Enter with `lock` holding `mutex`
  // and the change applied; it computes what each ready phone lacks, copies
  // the replica, releases the lock, hands the copy to the store's saver
  // (save_later), raises sync "changed" and sends each phone its batches in
  // order (a failed send ends that phone's push only). Any thread; returns
  // when the sends are done, without waiting for the write.
  void commit_and_push(std::unique_lock<std::mutex> lock);

  // Prunes the clipboard history by the settings (count beyond max_items,
  // unpinned items unused for max_days), commits, then compacts against
  // what the one ready phone holds. Any thread; takes both locks in turn.
  void prune_clip_history();

  // Marks pruned the unpinned clips beyond max_items in list order and those
  // last used before cutoff (ms); how many. With mutex held; commits nothing.
  // New clips (copied here or sent by a phone) are pruned by count at once,
  // so the history's limit holds between the regular prunes.
  std::size_t prune_clips_locked(std::uint64_t max_items, std::uint64_t cutoff = 0);

  // Removes tombstones older than 90 days and trims operations, only
  // against the summary of a single ready phone that is the only paired
  // phone: another phone might still lack what would be dropped. Saves;
  // raises nothing and sends nothing. Run by prune_clip_history.
  void compact();

  // A copy of what is stored (no pending operations) and its number; under
  // mutex. It shares the records and operations with the replica, so it
  // costs a pointer per record and operation, whatever they hold.
  std::pair<companion::sync::Replica, std::uint64_t> snapshot_locked();
  // Writes the snapshot unless a newer one was written already; without
  // the replica lock. Blocks for the whole write.
  std::expected<void, std::string> save(const companion::sync::Replica& snapshot, std::uint64_t generation);

  // Hands the snapshot to the store's one saver thread and returns at once;
  // a snapshot still waiting there is replaced, and one older than a
  // snapshot handed over before it is dropped (two committers may hand
  // theirs over in either order). A failed write is logged
  // ("sync store save failed: ..."); when kNotSavedAfter writes in a row have
  // failed the user interface hears sync "not_saved". Any thread, without the
  // replica lock.
  void save_later(companion::sync::Replica snapshot, std::uint64_t generation);
  // Waits until every snapshot handed over so far is written (or failed),
  // trying a failed last one once more; true when written within limit.
  // Any thread but the saver's.
  bool flush_saves(std::chrono::milliseconds limit);
  LatestSaver::Counts save_counts() const;

  static constexpr std::uint64_t kNotSavedAfter = 3;

 private:
  const std::shared_ptr<companion::sync::ReplicaFile> file_;
  const HostEventSink events_;
  const PairedDevicesFn paired_devices_;
  const std::function<std::uint64_t()> now_ms_;
  std::uint64_t generation_ = 0;  // guarded by mutex; numbers the snapshots
  std::mutex handed_mutex_;
  std::uint64_t handed_generation_ = 0;  // guarded by handed_mutex_: the newest handed to the saver
  // Last, so that it is flushed and ended before the rest goes.
  std::unique_ptr<LatestSaver> saver_;  // null without a file
};

// The paired, not revoked devices of a trust store, read under its lock.
PairedDevicesFn paired_devices_of(std::shared_ptr<session::SharedTrustStore> trust);

// max_days before now in ms, or 0 when that reaches before the epoch (also
// for a max_days whose product with a day would not fit in 64 bits).
std::uint64_t days_before(std::uint64_t now_ms, std::uint64_t days);

}  // namespace velkrin::host
