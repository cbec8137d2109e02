/*
 * Keeps the replica on disk, turning it into JSON, optionally sealing it, and writing it
 * atomically, with the reverse path at start-up. Loading reads the bytes, uses the leading
 * signature to choose between unsealing and plain text, then parses; a failure along the way ends
 * in a fresh replica. What became of the old file travels in LoadedSyncStore, and its
 * keep_existing must be handed to the ReplicaFile that will write the same path, so that the first
 * save moves the unread file away. After that, saves share one mutex, which also guards the
 * generation and the size hint.
 */
#include "companion/sync/replica_store.h"

#include <array>
#include <thread>
#include <utility>

#include "companion/files/set_aside.h"
#include "companion/settings/damaged_settings.h"
#include "companion/settings/settings_names.h"
#include "companion/sync/clip_history.h"
#include "companion/sync/notes.h"
#include "companion/sync/replica_json.h"
#include "core/crypto/random.h"
#include "core/encoding/encoding.h"
#include "core/fs/atomic_file.h"
#include "core/log/log.h"
#include "platform/path_text.h"

namespace velkrin::companion::sync {

namespace {

// Fixed for good: a file sealed with one value cannot be opened with another.
constexpr std::string_view kStoreEntropy = "velkrin-sync-store-v1";
// Catches an edit that changes the length, but not one that keeps it: "v2" in place of "v1" would
// still compile, and files sealed earlier would no longer open.
static_assert(kStoreEntropy.size() == 21);
constexpr std::string_view kStoreDescription = "Velkrin notes and clipboard history";

// Names tried for a set-aside file before giving up.
constexpr unsigned kMaxSetAsideNames = 1000;

// The length is compared first because first() needs that many bytes. Replica JSON starts with a
// brace, so a plain file cannot be taken for a sealed one.
bool has_signature(ByteView content) {
  return content.size() >= kStoreSignature.size() &&
         as_chars(content.first(kStoreSignature.size())) == kStoreSignature;
}

// Names count from 1 and drop the old extension: for replica.json, 1 gives "replica.unreadable"
// and 2 gives "replica (2).unreadable".
std::filesystem::path unreadable_name(const std::filesystem::path& path, int n) {
  auto stem = platform::path_utf8(path.stem());
  if (n > 1) stem += " (" + std::to_string(n) + ")";
  return path.parent_path() / platform::path_from_utf8(stem + "." + std::string(kUnreadableExtension));
}

}  // namespace

std::expected<Bytes, std::string> protect_sync_store(const platform::UserProtector& protector, ByteView json) {
  auto sealed = protector.protect(json, as_bytes(kStoreEntropy), kStoreDescription);
  if (!sealed) return std::unexpected("CryptProtectData: " + sealed.error().message());
  return std::move(*sealed);
}

std::expected<Bytes, std::string> unprotect_sync_store(const platform::UserProtector& protector, ByteView sealed) {
  auto plain = protector.unprotect(sealed, as_bytes(kStoreEntropy));
  if (!plain) return std::unexpected("CryptUnprotectData: " + plain.error().message());
  return Bytes(plain->begin(), plain->end());
}

// Each hook captures its own copy of the protector, so the hooks do not depend on the argument's
// lifetime. Copies of the result share the same two functions.
StoreSeals user_store_seals(platform::UserProtector protector) {
  StoreSeals seals;
  seals.seal = std::make_shared<const StoreSealFn>([protector](ByteView b) { return protect_sync_store(protector, b); });
  seals.unseal =
      std::make_shared<const StoreSealFn>([protector](ByteView b) { return unprotect_sync_store(protector, b); });
  return seals;
}

std::filesystem::path sync_folder(const std::filesystem::path& data_folder) { return data_folder / kSyncFolder; }

std::filesystem::path replica_path(const std::filesystem::path& data_folder) {
  return sync_folder(data_folder) / kReplicaFile;
}

std::expected<std::filesystem::path, std::error_code> set_aside_unreadable(const std::filesystem::path& path) {
  // The added 1 turns index 0 into the name without a number and index 1 into "(2)".
  return set_aside(path, [&](unsigned n) { return unreadable_name(path, static_cast<int>(n) + 1); }, kMaxSetAsideNames);
}

ReplicaFile::ReplicaFile(std::filesystem::path path, StoreSeal seal, bool keep_existing, platform::FileSystem& files)
    : path_(std::move(path)), seal_(std::move(seal)), files_(files), keep_existing_(keep_existing) {}

// Takes the lock because a save on another thread may be clearing the flag.
bool ReplicaFile::keeps_existing() const {
  std::lock_guard lock(mutex_);
  return keep_existing_;
}

std::expected<void, std::string> ReplicaFile::save(const Replica& snapshot, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  // After generation 5 is saved, 4 is skipped and reported as success, since newer content is
  // already on disk. Another 5 is written again, and 0 is never skipped.
  if (generation != 0 && generation < saved_generation_) return {};
  // The text is written into one buffer, sized from the last one so that a
  // large store is not copied over and over as it grows; the signature is
  // written ahead of the sealed text rather than joined to it in memory.
  std::string json;
  // The margin is a sixteenth plus 4096 bytes: a last text of 1,600,000 bytes reserves 1,704,096,
  // and the first save reserves 4096.
  json.reserve(json_size_hint_ + json_size_hint_ / 16 + 4096);
  append_replica_json(snapshot, json);
  json_size_hint_ = json.size();
  Bytes sealed;
  // These are views, not copies, so json and sealed must live until write_atomic returns. Without
  // a seal the second part stays empty.
  std::array<ByteView, 2> parts{as_bytes(json), ByteView()};
  if (seal_) {
    auto made = (*seal_)(as_bytes(json));
    // Sealing comes before any change on disk, so a failure here leaves the old file, the
    // keep_existing_ flag and the saved generation untouched.
    if (!made) return std::unexpected(std::move(made.error()));
    sealed = std::move(*made);
    // Frees the plain text before the write, so that a large store is not held twice. The first
    // view in parts is invalid from here until the next line replaces both.
    std::string().swap(json);
    parts = {as_bytes(kStoreSignature), ByteView(sealed)};
  }
  if (keep_existing_) {
    std::error_code ec;
    const bool present = std::filesystem::exists(std::filesystem::symlink_status(path_, ec));
    if (present) {
      auto moved = set_aside_unreadable(path_);
      if (!moved) return std::unexpected("the unread store could not be set aside: " + moved.error().message());
      log::warn("unread sync store set aside", {{"path", platform::path_utf8(*moved)}});
    }
    // Not reached when the move fails, so the next save tries the move again. Once cleared, later
    // saves replace the file that this object wrote itself.
    keep_existing_ = false;
  }
  if (auto made = files_.create_folders(path_.parent_path()); !made) return std::unexpected(made.error().message());
  if (auto written = fs::write_atomic(path_, parts, files_); !written) return std::unexpected(written.error().message());
  // Moves forward only after a successful write, so a failed snapshot can be saved again under its
  // own number. The comparison also keeps an unnumbered save from resetting the value to 0.
  if (generation > saved_generation_) saved_generation_ = generation;
  return {};
}

// Each call draws a new id from 16 random bytes, so a host whose store could not be loaded carries
// on as a new device, not under its former id.
Replica fresh_replica() {
  std::array<std::uint8_t, 16> id{};
  crypto::random_bytes(id);
  Replica replica;
  replica.device = encoding::hex_encode(id);
  return replica;
}

namespace {

// Moves damaged content aside; when that fails, the file stays and the first
// save tries again before it would replace it.
void set_aside_damaged(const std::filesystem::path& path, std::string_view why, LoadedSyncStore& out) {
  // Exactly one of out.set_aside and out.keep_existing is set from here, depending on whether the
  // move worked.
  auto moved = set_aside_unreadable(path);
  if (moved) {
    log::warn("sync store unreadable; set aside", {{"error", why}, {"path", platform::path_utf8(*moved)}});
    out.set_aside = *moved;
  } else {
    log::warn("sync store unreadable; could not set it aside",
              {{"error", why}, {"move_error", moved.error().message()}});
    out.keep_existing = true;
  }
  // Every note is gone from the page: the window says why.
  companion::record_damaged_file({path, moved ? std::optional(*moved) : std::nullopt});
}

// The replica from the file, or nullopt when a fresh one must be used (out
// says why: keep_existing or set_aside).
std::optional<Replica> read_replica(const std::filesystem::path& path, const StoreSeal& unseal,
                                    const SyncStoreLoadOptions& options, LoadedSyncStore& out) {
  const auto read = options.read ? options.read : [](const std::filesystem::path& p) { return fs::read_file(p); };
  auto content = read(path);
  // With the default delays there are up to four reads and 375 ms of waiting in all (25 + 100 +
  // 250), spent on the calling thread.
  for (std::size_t attempt = 0; !content && attempt < options.retry_delays.size(); ++attempt) {
    // A missing file is an answer, not a passing fault, so a first start does not wait.
    if (content.error() == std::errc::no_such_file_or_directory) break;
    std::this_thread::sleep_for(options.retry_delays[attempt]);
    content = read(path);
  }
  if (!content) {
    // Leaves both marks in out unset: there is no old file to protect, and the first save simply
    // creates one.
    if (content.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    // Not known to be damaged: keep it where it is rather than lose it.
    log::warn("sync store could not be read; kept in place", {{"error", content.error().message()}});
    out.keep_existing = true;
    return std::nullopt;
  }

  Bytes plain;
  // The content decides, not the presence of a hook: an unsigned file goes to the parser as it is,
  // even when an unseal hook was given.
  if (has_signature(*content)) {
    if (!unseal) {
      set_aside_damaged(path, "protected, and no way to open it", out);
      return std::nullopt;
    }
    // The hook gets only the bytes behind the signature, matching save, which writes the signature
    // outside the sealed part.
    auto opened = (*unseal)(ByteView(*content).subspan(kStoreSignature.size()));
    if (!opened) {
      set_aside_damaged(path, opened.error(), out);
      return std::nullopt;
    }
    plain = std::move(*opened);
  } else {
    plain = std::move(*content);
  }

  // Also the check for damage in plain files. An empty file, for example, has no signature, fails
  // to parse and is set aside.
  auto replica = replica_from_json(as_chars(plain));
  if (!replica) {
    set_aside_damaged(path, replica.error(), out);
    return std::nullopt;
  }
  return std::move(*replica);
}

}  // namespace

LoadedSyncStore load_sync_store(const std::filesystem::path& data_folder, const StoreSeal& unseal,
                                const SyncStoreLoadOptions& options) {
  LoadedSyncStore out;
  auto replica = read_replica(replica_path(data_folder), unseal, options, out);
  // By now read_replica has recorded in out why there is no stored replica. The fresh one exists
  // in memory only until a save.
  out.replica = replica ? std::move(*replica) : fresh_replica();
  // Read whatever happened to the replica, so a damaged store does not cost the user the settings.
  out.settings = read_sync_settings(sync_settings_path(data_folder));
  log::info("sync store loaded", {{"device", out.replica.device},
                                  {"notes", note_items(out.replica.streams).size()},
                                  {"clips", clip_items(out.replica.streams).size()}});
  return out;
}

}  // namespace velkrin::companion::sync
