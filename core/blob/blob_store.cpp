/*
 * Keeps blobs as plain files under a root folder, either directly in it or one owner folder down,
 * and lets them grow only at their end. begin_append checks the key, the length and the busy set
 * under one mutex and hands out a writer; the bytes count only once finish succeeds, and a writer
 * dropped earlier cuts the file back. Writers and store share the busy set, which holds the keys
 * being written, the room left to each active owner and hash states for later appends. A ".done"
 * file beside a blob marks it complete, and blobs without one are removed once they are old
 * enough.
 */
#include "core/blob/blob_store.h"

#include "platform/path_text.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <system_error>
#include <vector>

namespace velkrin::blob {

namespace {

constexpr std::size_t kMaxIdLen = 128;
constexpr std::size_t kAppendBuffer = 256 * 1024;
constexpr std::size_t kHashBuffer = 64 * 1024;

// ASCII only, with neither dot nor slash: an id cannot leave its folder, and it cannot clash with
// a marker name such as "abc.done".
bool is_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// An owner folder: id characters and dots, not starting with a dot (so never
// "." or ".."), at most 128 characters.
bool is_owner_folder(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdLen || text.front() == '.') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return is_id_char(c) || c == '.'; });
}

ProtocolError io_error(std::error_code ec) { return ProtocolError::io(ec); }

// Reads at explicit positions and stops after len bytes. The range is not compared with the file's
// size, so the caller must choose it from a known length.
class FileRangeReader final : public BlobReader {
 public:
  FileRangeReader(platform::File file, std::uint64_t offset, std::uint64_t len)
      : file_(std::move(file)), pos_(offset), left_(len) {}

  std::expected<std::size_t, ProtocolError> read(MutableByteView out) override {
    // 0 means the end to callers such as append_from, so an empty buffer looks like the end as
    // well.
    if (left_ == 0 || out.empty()) return 0;
    // The smaller value is taken in 64 bits before narrowing, so a long range is not truncated
    // where size_t has 32 bits.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
    auto n = file_.read_at(pos_, out.first(want));
    if (!n) return std::unexpected(io_error(n.error()));
    // Advances by what was really read, so a short read continues at the right place on the next
    // call.
    pos_ += *n;
    left_ -= *n;
    return *n;
  }

 private:
  platform::File file_;
  std::uint64_t pos_;
  std::uint64_t left_;
};

constexpr std::string_view kCompleteSuffix = ".done";

std::filesystem::path complete_marker(const std::filesystem::path& blob) {
  auto p = blob;
  p += std::string(kCompleteSuffix);
  return p;
}

// One append in progress. The file length is start_ + written_ between calls, and busy_ is set
// until the key is released. The writer holds the busy set by shared pointer but the file system
// by reference, so the file system must outlive it.
class FsBlobWriter final : public BlobWriter {
 public:
  // created: the file was made for this writer (rolling back removes it);
  // owner: the key of its owner's share in busy (one writer counted there).
  FsBlobWriter(platform::FileSystem& files, platform::File file, std::filesystem::path path, std::string key,
               std::shared_ptr<FsBlobStore::BusySet> busy, std::uint64_t start, std::optional<crypto::Sha256> running,
               bool created, std::string owner)
      : files_(files),
        file_(std::move(file)),
        path_(std::move(path)),
        key_(std::move(key)),
        busy_(std::move(busy)),
        start_(start),
        running_(std::move(running)),
        created_(created),
        owner_(std::move(owner)) {}

  // Rolls back a writer that was not finished. After finish the file is closed and busy_ is empty,
  // so nothing is left to do.
  ~FsBlobWriter() override { release(); }

  std::expected<void, ProtocolError> append(ByteView bytes) override {
    if (!file_.is_open()) return std::unexpected(wire::error_new(wire::ErrorCode::Internal, "writer finished"));
    // Room is taken before writing, so two writers of one owner cannot both spend the same
    // remaining bytes.
    if (!take_room(bytes.size())) return std::unexpected(quota_refusal());
    if (auto w = file_.write_all(bytes); !w) {
      give_back(bytes.size());
      // Keep the file at the length written() promises, so that a caller
      // that goes on appending never leaves a hole of stray bytes.
      (void)file_.set_length(start_ + written_);
      (void)file_.seek(start_ + written_);
      return std::unexpected(io_error(w.error()));
    }
    // Count and hash move on only after the whole piece is written; after a failed write both
    // still describe the bytes that stay in the file.
    written_ += bytes.size();
    if (running_) running_->update(bytes);
    return {};
  }

  std::uint64_t written() const override { return written_; }
  std::uint64_t start_offset() const override { return start_; }
  const std::string& key() const override { return key_; }
  std::optional<crypto::Sha256Digest> running_sha256() const override {
    if (!running_) return std::nullopt;
    // Finishing ends a hash state, so a copy is finished and the original can take further bytes.
    return running_->copy().finish();
  }

  // Closing comes first because it can still report a failed write. Only after that does the
  // marker go, the hash state get saved and the key become free; a close that fails undoes this
  // append and returns its bytes to the share.
  std::expected<std::uint64_t, ProtocolError> finish() override {
    if (!file_.is_open()) return std::unexpected(wire::error_new(wire::ErrorCode::Internal, "writer finished"));
    if (auto closed = file_.close(); !closed) {
      // Not finished: roll back.
      if (created_) {
        (void)files_.remove_file(path_);
      } else if (auto again = files_.open(path_, {.access = platform::Access::write})) {
        (void)again->set_length(start_);
      }
      give_back(written_);
      release_key();
      return std::unexpected(io_error(closed.error()));
    }
    // Grown: unfinished again until its last piece is marked.
    if (written_ > 0) (void)files_.remove_file(complete_marker(path_));
    // Must come before release_key, which lets go of busy_. While the key is still busy, no new
    // append can start from the outdated hash state.
    keep_running_digest();
    release_key();
    return start_ + written_;
  }

 private:
  // A blob whose first upload is rolled back leaves nothing: a HEAD must not
  // find an empty blob that was never stored.
  void release() {
    if (file_.is_open()) {
      (void)file_.set_length(start_);
      (void)file_.close();
      // Removed only after closing, since some platforms refuse to delete an open file. A blob
      // that existed before keeps its first start_ bytes instead.
      if (created_) (void)files_.remove_file(path_);
      // Must run before release_key, which may erase the share and drops busy_.
      give_back(written_);
    }
    release_key();
  }

  // Takes n bytes of the owner's share left; false when that is not enough.
  bool take_room(std::uint64_t n) {
    if (!busy_) return false;
    std::lock_guard lock(busy_->mutex);
    auto it = busy_->shares.find(owner_);
    // A share exists while its owner has a writer. A piece that exactly uses up the room is
    // accepted; one byte more is refused and nothing is taken.
    if (it == busy_->shares.end() || n > it->second.left) return false;
    it->second.left -= n;
    return true;
  }

  // Bytes taken back off the disk go back to the share.
  void give_back(std::uint64_t n) {
    if (!busy_ || n == 0) return;
    std::lock_guard lock(busy_->mutex);
    if (auto it = busy_->shares.find(owner_); it != busy_->shares.end()) it->second.left += n;
  }

  // A finished writer leaves its state for the blob's next append; a rolled
  // back one leaves the entry that was there (still right for the old length).
  void keep_running_digest() {
    if (!running_ || !busy_) return;
    std::lock_guard lock(busy_->mutex);
    auto& digests = busy_->digests;
    // Keeps one entry per key, so begin_append cannot meet two states for the same blob. When the
    // list is full its first entry, the one saved longest ago, gives way; that blob must then be
    // read again to be hashed.
    std::erase_if(digests, [&](const FsBlobStore::RunningDigest& d) { return d.key == key_; });
    if (digests.size() >= FsBlobStore::kRunningDigests) digests.erase(digests.begin());
    // The length is stored with the state because the state fits only a blob of exactly that size.
    // It is moved out, so running_sha256 gives nothing after finish.
    digests.push_back({key_, start_ + written_, std::move(*running_)});
    running_.reset();
  }

  // Frees the key for the next writer. Clearing busy_ makes a second call do nothing, so the
  // writer is not counted off twice when finish is followed by the destructor.
  void release_key() {
    if (!busy_) return;
    {
      std::lock_guard lock(busy_->mutex);
      if (auto it = busy_->keys.find(key_); it != busy_->keys.end()) busy_->keys.erase(it);
      // The last writer of an owner ends its share: the next one measures
      // the disk again.
      if (auto it = busy_->shares.find(owner_); it != busy_->shares.end() && --it->second.writers == 0) {
        busy_->shares.erase(it);
      }
    }
    // Done after the lock has ended: this may be the last reference, and the mutex lives inside
    // the set.
    busy_.reset();
  }

  platform::FileSystem& files_;
  platform::File file_;
  std::filesystem::path path_;
  std::string key_;
  std::shared_ptr<FsBlobStore::BusySet> busy_;
  std::uint64_t start_;
  std::uint64_t written_ = 0;
  // Empty when the hash of the first start_ bytes is unknown; the blob must then be read from disk
  // to get its digest.
  std::optional<crypto::Sha256> running_;  // the whole blob's, when known at start_
  bool created_;
  std::string owner_;
};


// Gives nullopt for a missing file, so callers can tell it from an empty blob. Anything that is
// not a file, such as a folder, is an error.
std::expected<std::optional<std::uint64_t>, ProtocolError> stat_len(platform::FileSystem& files,
                                                                    const std::filesystem::path& path) {
  auto info = files.info(path, platform::Links::follow);
  if (!info) {
    if (info.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(io_error(info.error()));
  }
  if (info->kind != platform::EntryKind::file) {
    return std::unexpected(io_error(std::make_error_code(std::errc::is_a_directory)));
  }
  return info->size;
}

}  // namespace

// is_quota_refusal recognises this error by its code, so the two must change together.
wire::ProtocolError quota_refusal() {
  return wire::error_new(wire::ErrorCode::NoSpace, "no_space: the owner's share of the blob store is used up");
}

bool is_quota_refusal(const wire::ProtocolError& error) {
  // A full disk is an i/o error; only the share's refusal is raised here.
  return error.is_protocol() && error.code() == wire::ErrorCode::NoSpace;
}

bool is_blob_id(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdLen) return false;
  return std::all_of(text.begin(), text.end(), is_id_char);
}

// Copies the reader into one append, which takes effect as a whole or not at all. limit bounds the
// bytes of this append, not the blob's total length.
std::expected<AppendOutcome, ProtocolError> BlobStore::append_from(std::string_view key, std::uint64_t offset,
                                                                   BlobReader& reader, std::uint64_t limit) {
  auto start = begin_append(key, offset);
  if (!start) return std::unexpected(start.error());
  if (start->kind == AppendStart::Kind::busy) return AppendOutcome{AppendOutcome::Kind::busy, start->current_len};
  if (start->kind == AppendStart::Kind::offset_mismatch) {
    return AppendOutcome{AppendOutcome::Kind::offset_mismatch, start->current_len};
  }
  auto writer = std::move(start->writer);
  std::vector<std::uint8_t> buffer(kAppendBuffer);
  for (;;) {
    auto n = reader.read(buffer);
    if (!n) return std::unexpected(n.error());  // dropping the writer rolls back
    if (*n == 0) {
      auto len = writer->finish();
      if (!len) return std::unexpected(len.error());
      return AppendOutcome{AppendOutcome::Kind::done, *len};
    }
    // Checked before writing. With a limit of 300 KiB and two full reads of 256 KiB, the first is
    // written, the second would make 512 KiB, and the return drops the writer, which removes the
    // first piece too.
    if (writer->written() + *n > limit) {
      return std::unexpected(wire::error_new(wire::ErrorCode::FrameTooLarge, "append larger than limit"));
    }
    if (auto ok = writer->append(ByteView(buffer).first(*n)); !ok) return std::unexpected(ok.error());
  }
}

// Takes the digest before finishing, because a failure to hash must still be able to roll the
// bytes back, and finish gives the running state away. Without a running hash the store reads the
// file, which already holds the writer's bytes.
std::expected<std::pair<std::uint64_t, crypto::Sha256Digest>, ProtocolError> finish_with_sha256(
    std::unique_ptr<BlobWriter> writer, BlobStore& store) {
  auto digest = [&]() -> std::expected<crypto::Sha256Digest, ProtocolError> {
    if (auto running = writer->running_sha256()) return *running;
    return store.blob_sha256(writer->key());
  }();
  if (!digest) return std::unexpected(digest.error());  // the writer goes, and with it the bytes
  auto len = writer->finish();
  if (!len) return std::unexpected(len.error());
  return std::pair{*len, *digest};
}

std::expected<std::shared_ptr<FsBlobStore>, ProtocolError> FsBlobStore::create(const std::filesystem::path& root,
                                                                               platform::FileSystem& files,
                                                                               BlobLimits limits,
                                                                               std::function<std::int64_t()> now_ns) {
  if (auto made = files.create_private_folders(root); !made) return std::unexpected(io_error(made.error()));
  if (!now_ns) {
    now_ns = [] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  std::shared_ptr<FsBlobStore> store(new FsBlobStore(root, files, limits, std::move(now_ns)));
  // Unfinished uploads that were given up while the program was not running.
  std::lock_guard lock(store->busy_->mutex);
  (void)store->owner_usage(root);
  std::error_code ec;
  // Visits the folders directly below the root, the only level where owner folders lie, without
  // following links. The calls are made for their removals; the totals are ignored.
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    auto look = files.look_no_follow(it->path());
    if (look && look->kind == platform::EntryKind::folder) (void)store->owner_usage(it->path());
  }
  return store;
}

// Adds up the blob sizes directly in one folder and removes expired unfinished blobs on the way.
// The caller must hold the busy mutex, since the busy keys are read here.
std::uint64_t FsBlobStore::owner_usage(const std::filesystem::path& folder) {
  const bool at_root = folder == root_;
  // Rebuilds the key prefix so names can be looked up among the busy keys: a file "abc" in the
  // folder "device.x" is the key "device.x/abc", and in the root just "abc".
  const std::string owner = at_root ? std::string() : platform::path_utf8(folder.filename()) + "/";
  const std::int64_t expired_before = now_ns_() - limits_.unfinished_expiry.count();
  std::uint64_t used = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = platform::path_utf8(it->path().filename());
    if (!is_blob_id(name)) continue;  // a marker, a folder of an owner, anything else
    auto look = files_.look_no_follow(it->path());
    if (!look || look->kind != platform::EntryKind::file) continue;
    const bool complete = files_.look_no_follow(complete_marker(it->path())).has_value();
    // Three conditions guard the removal: no marker, last changed before the cutoff, and no writer
    // at work. A file that cannot be removed still takes up space, so it is counted.
    if (!complete && look->mtime_ns < expired_before && !busy_->keys.contains(owner + name)) {
      if (files_.remove_file(it->path())) continue;
    }
    used += look->size;
  }
  return used;
}

// The marker's presence is what counts, not its content. Failures are not reported; a blob left
// without its marker is still treated as unfinished and can expire.
void FsBlobStore::mark_complete(std::string_view key) {
  auto path = path_for(key);
  if (!path) return;
  auto marker = files_.open(complete_marker(*path), {.access = platform::Access::write,
                                                      .creation = platform::Creation::open_or_create,
                                                      .follow_links = false,
                                                      .owner_only = true});
  if (marker) (void)marker->close();
}

// The gate from key to path for the methods that take a key. "abc" gives root/abc and
// "device.x/abc" gives root/device.x/abc; "a/b/c" is refused because the part after the first
// slash, "b/c", is not an id.
std::expected<std::filesystem::path, ProtocolError> FsBlobStore::path_for(std::string_view key) const {
  const auto slash = key.find('/');
  if (slash == std::string_view::npos) {
    if (is_blob_id(key)) return root_ / std::string(key);
  } else if (is_owner_folder(key.substr(0, slash)) && is_blob_id(key.substr(slash + 1))) {
    return root_ / std::string(key.substr(0, slash)) / std::string(key.substr(slash + 1));
  }
  return std::unexpected(wire::error_new(wire::ErrorCode::MalformedFrame, "bad blob key"));
}

std::expected<std::optional<std::uint64_t>, ProtocolError> FsBlobStore::blob_len(std::string_view key) {
  auto path = path_for(key);
  if (!path) return std::unexpected(path.error());
  return stat_len(files_, *path);
}

std::expected<AppendStart, ProtocolError> FsBlobStore::begin_append(std::string_view key, std::uint64_t offset) {
  auto path = path_for(key);
  if (!path) return std::unexpected(path.error());
  // Held to the end, so the length check, the busy check and the claim on the key are one step for
  // other callers.
  std::lock_guard lock(busy_->mutex);
  auto len = stat_len(files_, *path);
  if (!len) return std::unexpected(len.error());
  const std::uint64_t current = len->value_or(0);
  // Busy is tested before the offset, because the length on disk may include bytes of a writer
  // that can still roll back.
  if (busy_->keys.contains(key)) return AppendStart{AppendStart::Kind::busy, nullptr, current};
  if (offset != current) return AppendStart{AppendStart::Kind::offset_mismatch, nullptr, current};
  // The owner's folder is made only after these checks, so a refused append does not create one.
  if (key.find('/') != std::string_view::npos) {
    if (auto made = files_.create_private_folders(path->parent_path()); !made) {
      return std::unexpected(io_error(made.error()));
    }
  }
  const std::string owner = platform::path_utf8(path->parent_path());
  auto file = files_.open(*path, {.access = platform::Access::write,
                                  .creation = platform::Creation::open_or_create,
                                  .owner_only = true});
  if (!file) return std::unexpected(io_error(file.error()));
  // Appends go to the end the length check above saw; the busy set keeps
  // every other writer away meanwhile.
  if (auto at = file->seek(current); !at) return std::unexpected(io_error(at.error()));
  // Claimed before owner_usage runs below; otherwise an old unfinished blob being resumed could be
  // removed as expired at this very moment.
  busy_->keys.emplace(key);
  // Other writers of the owner may be appending: they share what is left.
  auto& share = busy_->shares[owner];
  // The disk is measured only for an owner's first active writer; later ones draw on the same
  // remainder. An owner already over the limit gets 0, since the unsigned subtraction would wrap
  // to a huge number.
  if (share.writers == 0) {
    const std::uint64_t used = owner_usage(path->parent_path());
    share.left = used >= limits_.max_owner_bytes ? 0 : limits_.max_owner_bytes - used;
  }
  ++share.writers;
  // The hash of what is there already: known for a new blob, or kept by the
  // last append when the blob still has the length it left.
  std::optional<crypto::Sha256> running;
  if (current == 0) running.emplace();
  for (const auto& d : busy_->digests) {
    // The length must match as well as the key, or the state would describe other content than the
    // file now holds.
    if (d.key == key && d.len == current) running.emplace(d.state.copy());
  }
  // A missing file is passed on as created, so a rollback deletes it; an existing empty blob is
  // kept.
  return AppendStart{AppendStart::Kind::writer,
                     std::make_unique<FsBlobWriter>(files_, std::move(*file), *path, std::string(key), busy_, offset,
                                                    std::move(running), !len->has_value(), owner),
                     current};
}

std::expected<std::unique_ptr<BlobReader>, ProtocolError> FsBlobStore::open_range(std::string_view key,
                                                                                 std::uint64_t offset,
                                                                                 std::uint64_t len) {
  auto path = path_for(key);
  if (!path) return std::unexpected(path.error());
  auto file = files_.open_for_reading(*path);
  if (!file) return std::unexpected(io_error(file.error()));
  // Refuses offsets that do not fit a signed 64-bit file position, before the reader is built.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(io_error(std::make_error_code(std::errc::invalid_argument)));
  }
  return std::make_unique<FileRangeReader>(std::move(*file), offset, len);
}

// Hashes the file in pieces of 64 KiB, so memory use does not grow with the blob. It takes no lock
// and sees whatever the file holds, including the bytes of a writer still open, which
// finish_with_sha256 relies on.
std::expected<crypto::Sha256Digest, ProtocolError> FsBlobStore::blob_sha256(std::string_view key) {
  auto path = path_for(key);
  if (!path) return std::unexpected(path.error());
  auto file = files_.open_for_reading(*path);
  if (!file) return std::unexpected(io_error(file.error()));
  crypto::Sha256 hasher;
  std::vector<std::uint8_t> buffer(kHashBuffer);
  for (;;) {
    auto n = file->read_some(buffer);
    if (!n) return std::unexpected(io_error(n.error()));
    if (*n == 0) break;
    hasher.update(ByteView(buffer).first(*n));
  }
  return hasher.finish();
}

}  // namespace velkrin::blob
