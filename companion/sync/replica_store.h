#pragma once
// The replica's file: replica.json in the sync folder ("sync" under the
// host's data folder), beside the clipboard-history settings.json.
//
// The file is the replica's JSON form (replica_json.h), or, when a seal hook
// is given, the signature "VKS1" followed by the sealed JSON: protected for
// the current user (platform/user_protect.h). A plain file is still read, so
// it becomes protected at its next save.
//
// Loading never stops the host; every problem ends in a usable replica. What
// it never does is lose the notes and history on disk:
// - a file that is missing starts a fresh replica;
// - a file whose content cannot be unsealed or parsed is moved aside to
//   replica.unreadable, or to "replica (2).unreadable" and onwards when that
//   name is taken, so an earlier set-aside copy is never replaced;
// - a file that cannot be read at all (an I/O error, not bad content) is
//   tried again a few times; when it still fails it stays where it is, the
//   host starts with a fresh replica, and the first save moves the old file
//   aside before writing (and fails rather than overwrite it).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "companion/settings/sync_settings.h"
#include "companion/sync/records.h"
#include "core/bytes.h"
#include "platform/file.h"
#include "platform/user_protect.h"

namespace velkrin::companion::sync {

inline constexpr std::string_view kReplicaFile = "replica.json";
inline constexpr std::string_view kStoreSignature = "VKS1";
inline constexpr std::string_view kUnreadableExtension = "unreadable";

// A protection hook: bytes in, bytes or an error text out. Holds no state;
// callable from any thread.
using StoreSealFn = std::function<std::expected<Bytes, std::string>(ByteView)>;
using StoreSeal = std::shared_ptr<const StoreSealFn>;  // null: no hook

struct StoreSeals {
  StoreSeal seal;
  StoreSeal unseal;
};

// Seals the store's JSON for the current user with the store's own fixed
// entropy. Errors: "CryptProtectData: " / "CryptUnprotectData: " and the
// system's text.
std::expected<Bytes, std::string> protect_sync_store(const platform::UserProtector& protector, ByteView json);
std::expected<Bytes, std::string> unprotect_sync_store(const platform::UserProtector& protector, ByteView sealed);
StoreSeals user_store_seals(platform::UserProtector protector);

std::filesystem::path sync_folder(const std::filesystem::path& data_folder);
std::filesystem::path replica_path(const std::filesystem::path& data_folder);

// Moves path to the first free name of replica.unreadable, "replica
// (2).unreadable", ... in its folder; never replaces an existing file.
std::expected<std::filesystem::path, std::error_code> set_aside_unreadable(const std::filesystem::path& path);

// The writer of replica.json. Thread-safe: saves from several threads are
// serialised (they share replica.tmp), and a snapshot older than one already
// written is skipped when the caller numbers its snapshots.
class ReplicaFile {
 public:
  // keep_existing: the file at path could not be read at start-up and must be
  // moved aside before it is replaced (LoadedSyncStore::keep_existing).
  // files: where the writes go (tests pass a failing one); outlives this.
  ReplicaFile(std::filesystem::path path, StoreSeal seal, bool keep_existing = false,
              platform::FileSystem& files = platform::real_file_system());

  // Writes the snapshot through write_atomic, creating the folder. generation:
  // 0 for unnumbered snapshots, else a number that grows with every change
  // (taken under the caller's replica lock); a smaller one than the last
  // saved is skipped as stale. Errors are texts for the caller's log line;
  // the previous file then stays as it was.
  std::expected<void, std::string> save(const Replica& snapshot, std::uint64_t generation = 0);

  const std::filesystem::path& path() const { return path_; }
  bool keeps_existing() const;

 private:
  const std::filesystem::path path_;
  const StoreSeal seal_;
  platform::FileSystem& files_;
  mutable std::mutex mutex_;
  bool keep_existing_;                    // guarded by mutex_
  std::uint64_t saved_generation_ = 0;    // guarded by mutex_
  std::size_t json_size_hint_ = 0;        // guarded by mutex_; the last text's size
};

inline std::expected<void, std::string> save_replica(ReplicaFile& file, const Replica& snapshot,
                                                     std::uint64_t generation = 0) {
  return file.save(snapshot, generation);
}

struct LoadedSyncStore {
  Replica replica;
  SyncSettings settings;
  // replica.json could not be read and was left in place (see ReplicaFile).
  bool keep_existing = false;
  // Where damaged content was moved, when it was.
  std::optional<std::filesystem::path> set_aside;
};

struct SyncStoreLoadOptions {
  // Reads a whole file; fs::read_file when empty (tests inject faults here).
  std::function<std::expected<Bytes, std::error_code>(const std::filesystem::path&)> read;
  // Pauses between further attempts after an I/O error.
  std::vector<std::chrono::milliseconds> retry_delays{std::chrono::milliseconds(25), std::chrono::milliseconds(100),
                                                      std::chrono::milliseconds(250)};
};

// Loads the replica and the settings at start-up; cannot fail. Logs "sync
// store loaded" with the device and the numbers of notes and clips.
LoadedSyncStore load_sync_store(const std::filesystem::path& data_folder, const StoreSeal& unseal,
                                const SyncStoreLoadOptions& options = {});

// A fresh replica: a random 32-hex-digit device id, clock zero, no streams.
Replica fresh_replica();

}  // namespace velkrin::companion::sync
