#pragma once
// The two BLAKE3 hashes of a file being sent (the chunk's and the whole
// file's), computed on a thread of their own while the sender reads and seals
// the next slices. The slices live in a ring of buffers owned here: a buffer
// is handed out again only once its last bytes are hashed, so nothing is
// copied and the memory stays the same whatever the file's size.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "core/bytes.h"
#include "core/crypto/blake3.h"

namespace velkrin::session {

inline constexpr std::size_t kHashRingSlots = 4;

class SliceHasher {
 public:
  // chunk and whole outlive this object; while slices are queued only the
  // worker touches them. slot_size: the largest slice.
  SliceHasher(crypto::Blake3& chunk, crypto::Blake3& whole, std::size_t slot_size);
  // Waits for what is queued, then ends the worker.
  ~SliceHasher();
  SliceHasher(const SliceHasher&) = delete;
  SliceHasher& operator=(const SliceHasher&) = delete;

  // The buffer for the next slice (slot_size bytes); waits until the bytes it
  // held before are hashed. The sender thread only.
  MutableByteView next_buffer();
  // Queues the first n bytes of the buffer last handed out, to be fed to both
  // hashers after every slice queued before. The sender thread only.
  void push(std::size_t n);
  // Waits until every queued slice is hashed; then the hashers may be read.
  void drain();

 private:
  void run();

  crypto::Blake3& chunk_;
  crypto::Blake3& whole_;
  const std::size_t slot_size_;
  std::unique_ptr<std::uint8_t[]> ring_;
  std::array<std::size_t, kHashRingSlots> lengths_{};
  std::mutex mutex_;
  std::condition_variable changed_;
  // Slices pushed: changed under mutex_, read without it while the worker spins.
  std::atomic<std::uint64_t> queued_{0};
  std::uint64_t hashed_ = 0;  // guarded by mutex_: slices hashed
  bool stopping_ = false;     // guarded by mutex_
  bool inline_ = false;       // no worker could be started: push() hashes itself
  std::thread worker_;        // started with the first push
};

}  // namespace velkrin::session
