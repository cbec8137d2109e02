/*
 * Reads a source ahead of the sender into a ring of slots. One thread fills and publishes slices
 * and computes the chunk hashes, a second feeds the same slices to the whole hash unless the
 * source is one chunk, and next() lends them out one at a time. Three counters that only grow
 * (published, given back, whole-hashed) say who may use a slot. A side that has to wait spins
 * first, then sleeps under a flag that tells the others to notify it.
 */
#include "core/session/slice_reader.h"

#include <algorithm>
#include <system_error>

#include "core/spin_wait.h"
#include "platform/thread_name.h"

namespace velkrin::session {

SliceReader::SliceReader(SliceFill fill, crypto::Blake3& chunk, crypto::Blake3& whole, Plan plan)
    : fill_(std::move(fill)),
      chunk_(chunk),
      whole_(whole),
      plan_(plan),
      hash_whole_(!(plan.size && plan.offset == 0 && *plan.size <= plan.chunk_size)),
      offset_(plan.offset),
      slots_(std::max<std::size_t>(2, kReadAheadBytes / std::max<std::size_t>(1, plan.slice))),
      ring_(new std::uint8_t[slots_ * plan.slice]),
      slot_info_(slots_) {
  try {
    if (hash_whole_) hasher_ = std::thread([this] { hash_whole(); });
    reader_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    hasher_wake_.notify_all();
    if (hasher_.joinable()) hasher_.join();
    // The reader starts last, so at most the hasher was running; it had no slice to hash and is
    // joined, so no other thread shares stopping_ here.
    stopping_ = false;
    inline_ = true;
  }
}

SliceReader::~SliceReader() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  reader_wake_.notify_all();
  hasher_wake_.notify_all();
  if (reader_.joinable()) reader_.join();
  if (hasher_.joinable()) hasher_.join();
}

void SliceReader::wake_reader_if_half_free() {
  // With 16 slots, a sleeping reader is woken at 8 in use, not at 15.
  if (reader_waiting_ && in_use() <= slots_ / 2) reader_wake_.notify_one();
}

bool SliceReader::produce(std::size_t slot) {
  Slot& info = slot_info_[slot];
  info = Slot{};
  const std::uint64_t cs = plan_.chunk_size;
  // Cuts at the chunk's end: with chunks of 100 bytes and slices of 64, offset 64 leaves 36.
  std::uint64_t want = std::min<std::uint64_t>(cs - offset_ % cs, plan_.slice);
  // The inner min keeps the subtraction from wrapping when the offset is past the size; want is
  // then 0, which gives an empty end slice without calling fill_.
  if (plan_.size) want = std::min(want, *plan_.size - std::min(*plan_.size, offset_));
  const MutableByteView out(ring_.get() + slot * plan_.slice, static_cast<std::size_t>(want));
  auto got = want == 0 ? std::expected<std::size_t, wire::ProtocolError>(0) : fill_(out);
  if (!got) {
    info.error = std::move(got.error());
    return false;
  }
  const std::size_t n = std::min(*got, out.size());
  const ByteView bytes(out.data(), n);
  chunk_.update(bytes);
  if (inline_ && hash_whole_) whole_.update(bytes);
  offset_ += n;
  info.len = n;
  // Without a known size only a short read shows the end, so a source that ends exactly on a full
  // slice gives one more, empty slice.
  info.end = (plan_.size && offset_ >= *plan_.size) || n < want;
  // A chunk's hash goes with the slice that fills it, or with the last one
  // when the source ends inside a chunk (a chunk with no bytes has none).
  if ((n > 0 && offset_ % cs == 0) || (info.end && offset_ % cs != 0)) {
    info.chunk_hash = chunk_.finish();
    chunk_.reset();
  }
  return !info.end;
}

void SliceReader::run() {
  platform::set_current_thread_name("file-send-read");
  std::unique_lock lock(mutex_);
  for (;;) {
    if (in_use() == slots_ && !stopping_) {
      // Full: the sender takes a slice every few tens of microseconds, so
      // spin for the next free slot; asleep, wait for half of the ring so
      // that the others wake this thread once per several slices.
      lock.unlock();
      spin_until([&] { return in_use() < slots_; });
      lock.lock();
      if (in_use() == slots_) {
        reader_waiting_ = true;
        reader_wake_.wait(lock, [&] { return stopping_ || in_use() <= slots_ / 2; });
        reader_waiting_ = false;
      }
    }
    if (stopping_) return;
    const std::size_t slot = filled_ % slots_;
    // The slot is not published yet, so no other thread touches it while it is filled unlocked.
    lock.unlock();
    const bool more = produce(slot);
    lock.lock();
    filled_.fetch_add(1, std::memory_order_release);
    if (sender_waiting_) sender_wake_.notify_one();
    if (hasher_waiting_) hasher_wake_.notify_one();
    if (!more) return;
  }
}

// Every published slice goes into the whole hash, to the end slice or the
// error; stopping only ends the wait for more.
void SliceReader::hash_whole() {
  platform::set_current_thread_name("file-send-hash");
  std::unique_lock lock(mutex_);
  for (;;) {
    if (whole_done_ == filled_ && !stopping_) {
      const std::uint64_t seen = filled_.load(std::memory_order_relaxed);
      lock.unlock();
      spin_while_unchanged(filled_, seen);
      lock.lock();
      // Set under the lock that wait() gives up, so a new slice is either seen by the predicate or
      // its publisher sees the flag and notifies.
      hasher_waiting_ = true;
      hasher_wake_.wait(lock, [&] { return stopping_ || whole_done_ < filled_; });
      hasher_waiting_ = false;
    }
    if (whole_done_ == filled_) return;
    const std::size_t slot = whole_done_ % slots_;
    const Slot& info = slot_info_[slot];
    // Read before whole_done_ moves on, since the reader may then refill this slot.
    const bool last = info.end || info.error;
    const ByteView bytes(ring_.get() + slot * plan_.slice, info.len);
    lock.unlock();
    whole_.update(bytes);
    lock.lock();
    whole_done_.fetch_add(1, std::memory_order_release);
    wake_reader_if_half_free();
    if (last) return;
  }
}

std::expected<ReadSlice, wire::ProtocolError> SliceReader::next() {
  std::size_t slot = 0;
  if (inline_) {
    // Slot 0 is reused on each call; it carries the end or the error itself, so the result is not
    // needed.
    produce(0);
  } else {
    std::unique_lock lock(mutex_);
    if (taken_) {
      released_.fetch_add(1, std::memory_order_release);
      taken_ = false;
      wake_reader_if_half_free();
    }
    if (filled_ == released_) {
      const std::uint64_t seen = filled_.load(std::memory_order_relaxed);
      lock.unlock();
      spin_while_unchanged(filled_, seen);
      lock.lock();
      sender_waiting_ = true;
      sender_wake_.wait(lock, [&] { return filled_ > released_; });
      sender_waiting_ = false;
    }
    slot = released_ % slots_;
    taken_ = true;
  }
  const Slot& info = slot_info_[slot];
  if (info.error) return std::unexpected(*info.error);
  return ReadSlice{ByteView(ring_.get() + slot * plan_.slice, info.len), info.chunk_hash, info.end};
}

}  // namespace velkrin::session
