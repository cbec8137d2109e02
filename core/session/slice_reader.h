#pragma once
// The slices of a file being sent, read and hashed ahead of the sender,
// which then only seals and queues them. A reading thread cuts the slices as
// the sender would (never across a chunk's end), feeds them to the chunk's
// BLAKE3 hash and hands each chunk's hash over with the slice that ends the
// chunk, so the sender never waits for hashing; a second thread feeds the
// same slices to the whole file's hash (one thread doing both hashes and the
// reads was slower than the sender). The slices live in a ring owned here
// (1 MiB whatever the slice size or the file's size): a slot is read into
// again only after the sender and the whole-file hash have moved past it.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/crypto/blake3.h"
#include "core/wire/protocol_error.h"
#include "core/wire/transfer_messages.h"

namespace velkrin::session {

inline constexpr std::size_t kReadAheadBytes = 1024 * 1024;

// Fills out from the source: all of it, or fewer bytes only at the source's
// end; else the error.
using SliceFill = std::function<std::expected<std::size_t, wire::ProtocolError>(MutableByteView out)>;

struct ReadSlice {
  ByteView bytes;                          // valid until the next call of next()
  std::optional<wire::Hash32> chunk_hash;  // set on the slice that ends a chunk
  bool end = false;                        // the last slice: the size is reached or the source ended
};

class SliceReader {
 public:
  struct Plan {
    std::uint64_t offset = 0;           // a chunk boundary
    std::optional<std::uint64_t> size;  // nullopt: until the source ends
    std::size_t slice = 65536;          // the largest slice
    std::uint64_t chunk_size = wire::kChunkSize;
  };

  // chunk and whole are the hashes of what came before plan.offset (chunk
  // reset); they outlive this object and are its threads' until it is gone.
  // A source of one chunk (a known size up to the chunk size, from the
  // start) leaves whole alone: its chunk's hash is its whole hash. fill is
  // called on the reading thread only.
  SliceReader(SliceFill fill, crypto::Blake3& chunk, crypto::Blake3& whole, Plan plan);
  // Stops reading (after a read under way) and joins. After the end slice,
  // whole then holds every byte.
  ~SliceReader();
  SliceReader(const SliceReader&) = delete;
  SliceReader& operator=(const SliceReader&) = delete;

  // The next slice, in order; waits for it. The slice taken before goes back
  // to the reader. A read's error comes after every slice before it. The
  // sender thread only; not after the end slice or an error.
  std::expected<ReadSlice, wire::ProtocolError> next();

 private:
  struct Slot {
    std::size_t len = 0;
    std::optional<wire::Hash32> chunk_hash;
    bool end = false;
    std::optional<wire::ProtocolError> error;
  };
  // Reads, hashes and describes the slice for slot; false once nothing
  // follows it (its end or error is set).
  bool produce(std::size_t slot);
  void run();
  void hash_whole();
  // Slots read and not yet given back by both the sender and the hasher.
  std::uint64_t in_use() const {
    return filled_ - (hash_whole_ ? std::min(released_.load(), whole_done_.load()) : released_.load());
  }
  // After a consumer moved on, under mutex_.
  void wake_reader_if_half_free();

  SliceFill fill_;
  crypto::Blake3& chunk_;
  crypto::Blake3& whole_;
  const Plan plan_;
  const bool hash_whole_;  // false for a source of one chunk
  std::uint64_t offset_;   // the reading side's
  const std::size_t slots_;
  std::unique_ptr<std::uint8_t[]> ring_;
  std::vector<Slot> slot_info_;

  std::mutex mutex_;
  std::condition_variable reader_wake_;
  std::condition_variable sender_wake_;
  std::condition_variable hasher_wake_;
  // Slices published, given back by the sender, and in the whole hash:
  // changed under mutex_, read without it while a side spins.
  std::atomic<std::uint64_t> filled_{0};
  std::atomic<std::uint64_t> released_{0};
  std::atomic<std::uint64_t> whole_done_{0};
  bool taken_ = false;           // sender only: a slice is out, to be released by the next call
  bool reader_waiting_ = false;  // guarded by mutex_
  bool sender_waiting_ = false;  // guarded by mutex_
  bool hasher_waiting_ = false;  // guarded by mutex_
  bool stopping_ = false;        // guarded by mutex_
  bool inline_ = false;          // no thread could be started: next() reads and hashes itself
  std::thread hasher_;
  std::thread reader_;
};

}  // namespace velkrin::session
