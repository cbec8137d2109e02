/*
 * Feeds slices to two hashers on a worker thread, in push order, through a ring of buffers. The
 * sender repeats next_buffer, fill, push, and calls drain before it reads a hasher. The counts of
 * slices pushed and hashed decide who may touch a buffer.
 */
#include "core/session/slice_hasher.h"

#include <system_error>

#include "core/spin_wait.h"
#include "platform/thread_name.h"

namespace velkrin::session {

SliceHasher::SliceHasher(crypto::Blake3& chunk, crypto::Blake3& whole, std::size_t slot_size)
    : chunk_(chunk), whole_(whole), slot_size_(slot_size), ring_(new std::uint8_t[slot_size * kHashRingSlots]) {}

SliceHasher::~SliceHasher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

MutableByteView SliceHasher::next_buffer() {
  std::unique_lock lock(mutex_);
  // With 6 pushed and 3 hashed, slots 3, 0 and 1 are busy and slot 2 is free; at 4 apart the next
  // slot still holds unhashed bytes.
  changed_.wait(lock, [&] { return queued_ - hashed_ < kHashRingSlots; });
  return MutableByteView(ring_.get() + (queued_ % kHashRingSlots) * slot_size_, slot_size_);
}

void SliceHasher::push(std::size_t n) {
  std::unique_lock lock(mutex_);
  const std::size_t slot = queued_ % kHashRingSlots;
  if (!worker_.joinable() && !inline_) {
    try {
      worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      inline_ = true;
    }
  }
  // Nothing is counted here, so both counters stay 0: every slice reuses slot 0 and drain returns
  // at once.
  if (inline_) {
    const ByteView bytes(ring_.get() + slot * slot_size_, n);
    chunk_.update(bytes);
    whole_.update(bytes);
    return;
  }
  lengths_[slot] = n;
  ++queued_;
  lock.unlock();
  changed_.notify_all();
}

void SliceHasher::drain() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return hashed_ == queued_; });
}

void SliceHasher::run() {
  platform::set_current_thread_name("file-send-hash");
  std::unique_lock lock(mutex_);
  for (;;) {
    if (hashed_ == queued_ && !stopping_) {
      const std::uint64_t seen = queued_.load(std::memory_order_relaxed);
      lock.unlock();
      spin_while_unchanged(queued_, seen);
      lock.lock();
    }
    changed_.wait(lock, [&] { return hashed_ < queued_ || stopping_; });
    if (hashed_ == queued_) return;  // stopping, and nothing left
    const std::size_t slot = hashed_ % kHashRingSlots;
    const ByteView bytes(ring_.get() + slot * slot_size_, lengths_[slot]);
    // Hashing runs unlocked so the sender can fill other slots; this one stays reserved until
    // hashed_ grows.
    lock.unlock();
    chunk_.update(bytes);
    whole_.update(bytes);
    lock.lock();
    ++hashed_;
    changed_.notify_all();
  }
}

}  // namespace velkrin::session
