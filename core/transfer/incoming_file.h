#pragma once
// The receive state of one accepted file and the steps that write, verify
// and finish it. Owned by the session's reader thread until FileEnd, then by
// the file's finishing thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "core/crypto/blake3.h"
#include "core/transfer/inbox.h"
#include "core/transfer/partials_in_use.h"

namespace velkrin::transfer {

// A partial file being made on another thread (core/transfer/open_ahead.h):
// set there once, taken by the file's owner, who waits for it.
class PartialOpen {
 public:
  void set(std::expected<platform::File, wire::ProtocolError> made);
  std::expected<platform::File, wire::ProtocolError> take();

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::optional<std::expected<platform::File, wire::ProtocolError>> made_;  // guarded by mutex_
};

struct IncomingFile {
  wire::FileMeta meta;
  wire::TransferId transfer_id{};
  fs::path inbox;
  fs::path partial_path;
  fs::path sidecar_path;
  std::uint64_t sidecar_length = 0;  // of the record as last written here; 0: unknown
  std::vector<wire::Hash32> chunk_hashes;
  crypto::Blake3 chunk_hasher;
  crypto::Blake3 file_hasher;
  std::uint64_t received = 0;
  std::uint64_t resumed_from = 0;
  // The disk the partial file, its record and the finished file are on;
  // outlives this object.
  platform::FileSystem* files = &platform::real_file_system();
  platform::File file;
  // Its partial file as it is being made ahead of the first Data, if it is;
  // taken by open_partial_file.
  std::shared_ptr<PartialOpen> opening;
  bool resumable = false;
  bool stream_ended = false;
  bool kept = false;
  // The first failed write behind the reader (core/transfer/write_behind.h):
  // set by its writing thread, read by the reader once drained. The flag may
  // be read at any time, to learn of the failure early.
  std::optional<wire::ProtocolError> write_failure;
  std::atomic<bool> write_failed_flag{false};
  bool write_failed() const { return write_failed_flag.load(std::memory_order_acquire); }
  // A chunk hash from the phone, checked once the threads behind the reader
  // are through the chunk's bytes (the ticket of its end there), and the
  // digest their hashing thread left at the end of the chunk.
  struct ChunkCheck {
    std::uint64_t index = 0;
    wire::Hash32 expected{};
    std::uint64_t ticket = 0;
  };
  std::optional<ChunkCheck> chunk_check;
  wire::Hash32 chunk_digest{};
  // Keeps pruning off the partial file until this object is gone: the file
  // is moved, kept or removed by then.
  PartialClaim claim;

  IncomingFile() = default;
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;
  // Closes the file; deletes the partial file unless it is resumable or was
  // already moved or removed.
  ~IncomingFile();
};

// Opens the partial file once (re-checking the partial folder), cut to and
// positioned at received; or takes the one made ahead.
std::expected<platform::File*, wire::ProtocolError> open_partial_file(IncomingFile& f);
// The same for a partial file at path, in the partial folder of inbox.
std::expected<platform::File, wire::ProtocolError> open_partial_at(platform::FileSystem& files, const fs::path& inbox,
                                                                   const fs::path& path, std::uint64_t received);

// Writes bytes at received and hashes them (hash_received).
std::expected<void, wire::ProtocolError> write_data(IncomingFile& f, ByteView bytes);
// Feeds received bytes to the chunk's hasher and, unless the file is of one
// chunk (whose chunk hash is its whole-file hash), to the whole file's.
void hash_received(IncomingFile& f, ByteView bytes);
// The current chunk's digest; the chunk hasher starts over.
wire::Hash32 take_chunk_digest(IncomingFile& f);

// The checks and the move into the inbox after FileEnd; gives the final path.
// A verified file whose name cannot be had (a link or a file on the way, no
// free variant) goes under its file name at the top of the inbox; when that
// fails too, it keeps its partial file (and resume record) and the refusal is
// returned. On any other failure but an I/O one the partial file and resume
// record are removed; after an I/O failure a resumable file keeps both.
std::expected<fs::path, wire::ProtocolError> finish_received_file(IncomingFile& f, std::uint64_t end_size,
                                                                  const wire::Hash32& blake3);

// Partial files left for a resume are bounded. A partial file goes, with its
// resume record, when it was last written more than max_age ago, or, oldest
// first, while all of them together are above max_total, or while the disk
// has less than min_free bytes free (0: no such bound). The host prunes at
// start, and a file that runs out of space prunes its phone's folder.
struct PartialBounds {
  std::chrono::nanoseconds max_age = std::chrono::hours(24 * 7);
  std::uint64_t max_total = std::uint64_t{4} << 30;
  std::uint64_t min_free = 0;
};
// The room partial files give way to at start and after a full disk: what
// the files still to come are likely to need.
inline constexpr std::uint64_t kPartialRoom = std::uint64_t{512} << 20;
struct PrunedPartials {
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  // The disk's free bytes before, when min_free asked and the system could say.
  std::optional<std::uint64_t> free_before;
};
// Prunes the partial folders under inbox (of every phone, or of `device`
// alone when given), leaving the partial files a receive holds
// (core/transfer/partials_in_use.h) and their records. When the disk is
// short of min_free, the partial file `first` (the one whose file just ran
// out of space) goes before the oldest. now_ns: the wall clock in
// nanoseconds since 1970. Each partial file pruned is logged. Failures to
// list or remove are skipped.
PrunedPartials prune_partial_files(platform::FileSystem& files, const fs::path& inbox, const PartialBounds& bounds,
                                   std::int64_t now_ns, std::optional<std::string_view> device = std::nullopt,
                                   const fs::path& first = {});

}  // namespace velkrin::transfer
