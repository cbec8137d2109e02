#pragma once
// The append-only store behind the HTTPS blob routes. A blob is a byte
// sequence named by a key; it grows only at its end, one writer at a time,
// and a writer that is dropped unfinished takes its bytes back out.
//
// Keys: a blob id (1 to 128 of A-Z a-z 0-9 - _), optionally preceded by an
// owner folder and "/" (see blob_key in blob_routes.h). The routes only hand
// over keys of that form; the file store refuses anything else so that a key
// can never name a path outside its root.
//
// Every operation is synchronous and may block on the disk; callers run them
// on the blocking pool. Readers take no lock and see what a writer has
// written so far.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/crypto/hash.h"
#include "core/wire/protocol_error.h"
#include "platform/file.h"

namespace velkrin::blob {

using wire::ProtocolError;

// A source or a range of bytes, read in order. One owner thread.
class BlobReader {
 public:
  virtual ~BlobReader() = default;
  // Fills up to out.size() bytes; 0 means end of data. Interrupted reads are
  // retried inside.
  virtual std::expected<std::size_t, ProtocolError> read(MutableByteView out) = 0;
};

// One open append to a blob, from begin_append until finish or destruction.
// Destroying an unfinished writer sets the blob back to start_offset() and
// frees the key for the next writer. One owner thread at a time.
class BlobWriter {
 public:
  virtual ~BlobWriter() = default;
  // Writes all bytes at the end. On failure written() is unchanged (the file
  // may hold part of the bytes until the writer is dropped).
  virtual std::expected<void, ProtocolError> append(ByteView bytes) = 0;
  virtual std::uint64_t written() const = 0;
  virtual std::uint64_t start_offset() const = 0;
  virtual const std::string& key() const = 0;
  // SHA-256 of the whole blob as written so far, when the writer kept it up
  // as it went; nullopt when the blob has to be read again for it.
  virtual std::optional<crypto::Sha256Digest> running_sha256() const { return std::nullopt; }
  // Closes the file and frees the key; the new length. After a failure the
  // writer is released as if dropped (rolled back).
  virtual std::expected<std::uint64_t, ProtocolError> finish() = 0;
};

struct AppendStart {
  enum class Kind : std::uint8_t { writer, busy, offset_mismatch };
  Kind kind = Kind::writer;
  std::unique_ptr<BlobWriter> writer;  // only for Kind::writer
  std::uint64_t current_len = 0;       // the blob's length when asked
};

struct AppendOutcome {
  enum class Kind : std::uint8_t { done, busy, offset_mismatch };
  Kind kind = Kind::done;
  std::uint64_t len = 0;  // new length (done) or current length
};

class BlobStore {
 public:
  virtual ~BlobStore() = default;

  // nullopt when the blob does not exist; other failures are errors.
  virtual std::expected<std::optional<std::uint64_t>, ProtocolError> blob_len(std::string_view key) = 0;
  // Under the store's busy lock: Busy when the key has a live writer,
  // OffsetMismatch when offset is not the current length (a missing blob has
  // length 0), else a writer (the file is created when missing).
  virtual std::expected<AppendStart, ProtocolError> begin_append(std::string_view key, std::uint64_t offset) = 0;
  // At most len bytes from offset, fewer when the blob ends first. The range
  // is not checked against the blob's length.
  virtual std::expected<std::unique_ptr<BlobReader>, ProtocolError> open_range(std::string_view key,
                                                                              std::uint64_t offset,
                                                                              std::uint64_t len) = 0;
  // SHA-256 of the whole blob as it is now (works beside a live writer).
  virtual std::expected<crypto::Sha256Digest, ProtocolError> blob_sha256(std::string_view key) = 0;
  // The blob's last piece is stored: it no longer expires as an unfinished
  // upload (until it is appended to again). Failures are ignored.
  virtual void mark_complete(std::string_view key) { (void)key; }
  // Appends everything the reader yields, at most limit bytes: more gives
  // 102 "append larger than limit" and the blob keeps its old length.
  virtual std::expected<AppendOutcome, ProtocolError> append_from(std::string_view key, std::uint64_t offset,
                                                                  BlobReader& reader, std::uint64_t limit);
};

// The whole blob's SHA-256 (kept up by the writer, else read back while the
// writer still holds the blob), then finishes the writer: (new length,
// digest). When hashing fails the writer is dropped
// (rolled back) and the error returned.
std::expected<std::pair<std::uint64_t, crypto::Sha256Digest>, ProtocolError> finish_with_sha256(
    std::unique_ptr<BlobWriter> writer, BlobStore& store);

// What one owner (a phone's folder, or the root for keys without one) may
// keep: its blobs together at most max_owner_bytes (an append beyond fails as
// a full disk would), and a blob whose last piece never came (no
// mark_complete) is removed once it was last written longer than
// unfinished_expiry ago.
struct BlobLimits {
  std::uint64_t max_owner_bytes = std::uint64_t{8} << 30;
  std::chrono::nanoseconds unfinished_expiry = std::chrono::hours(24 * 7);
};

// The store on disk: one file per blob under root, named by its key, holding
// exactly the blob's bytes, open to the current user only; a complete blob
// has an empty sibling "<id>.done" (ids hold no dot). A blob is removed only
// when its first upload is rolled back or when it expires unfinished.
class FsBlobStore final : public BlobStore {
 public:
  // Creates root with its parents and removes the unfinished blobs that have
  // expired; the I/O error otherwise. files (the real ones unless a test
  // fails them) outlives the store and its writers. now_ns gives the wall
  // clock in nanoseconds since 1970 (tests move it).
  static std::expected<std::shared_ptr<FsBlobStore>, ProtocolError> create(
      const std::filesystem::path& root, platform::FileSystem& files = platform::real_file_system(),
      BlobLimits limits = {}, std::function<std::int64_t()> now_ns = {});
  void mark_complete(std::string_view key) override;

  std::expected<std::optional<std::uint64_t>, ProtocolError> blob_len(std::string_view key) override;
  std::expected<AppendStart, ProtocolError> begin_append(std::string_view key, std::uint64_t offset) override;
  std::expected<std::unique_ptr<BlobReader>, ProtocolError> open_range(std::string_view key, std::uint64_t offset,
                                                                      std::uint64_t len) override;
  std::expected<crypto::Sha256Digest, ProtocolError> blob_sha256(std::string_view key) override;

  const std::filesystem::path& root() const { return root_; }
  // The file of a key, or 101 "bad blob key" for a key outside the form above.
  std::expected<std::filesystem::path, ProtocolError> path_for(std::string_view key) const;

  // The SHA-256 state of a blob's whole content at a length, so that a blob
  // uploaded in many requests is not read again to hash it at the end.
  struct RunningDigest {
    std::string key;
    std::uint64_t len = 0;
    crypto::Sha256 state;
  };
  // How many blobs keep their running digest (the most recently appended).
  static constexpr std::size_t kRunningDigests = 16;

  // The set of keys with a live writer and the running digests, shared with
  // every writer so that a writer outliving the store can still take its key
  // out.
  // What an owner may still append while it has writers: taken from the
  // disk when its first writer starts, then shared by every writer of the
  // owner, so that concurrent uploads cannot each use the whole of it.
  struct OwnerShare {
    std::uint64_t left = 0;
    std::size_t writers = 0;
  };
  struct BusySet {
    std::mutex mutex;
    std::set<std::string, std::less<>> keys;  // guarded by mutex
    std::vector<RunningDigest> digests;       // guarded by mutex; oldest first
    std::map<std::string, OwnerShare, std::less<>> shares;  // guarded by mutex; by owner folder
  };

 private:
  FsBlobStore(std::filesystem::path root, platform::FileSystem& files, BlobLimits limits,
              std::function<std::int64_t()> now_ns)
      : root_(std::move(root)),
        files_(files),
        limits_(limits),
        now_ns_(std::move(now_ns)),
        busy_(std::make_shared<BusySet>()) {}

  // The bytes of the blobs in folder, after removing the expired unfinished
  // ones that have no writer. busy_->mutex held.
  std::uint64_t owner_usage(const std::filesystem::path& folder);

  std::filesystem::path root_;
  platform::FileSystem& files_;
  BlobLimits limits_;
  std::function<std::int64_t()> now_ns_;
  std::shared_ptr<BusySet> busy_;
};

// The refusal of an append beyond its owner's share (BlobLimits::
// max_owner_bytes): 301 with the reason word no_space, raised by the store;
// a full disk is an i/o error instead.
wire::ProtocolError quota_refusal();
bool is_quota_refusal(const wire::ProtocolError& error);

// Whether text is a blob id: 1 to 128 of A-Z a-z 0-9 - _.
bool is_blob_id(std::string_view text);

}  // namespace velkrin::blob
