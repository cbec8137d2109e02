#include "core/transfer/write_behind.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/thread_name.h"

namespace velkrin::transfer {

WriteBehind::~WriteBehind() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
}

void WriteBehind::start_workers() {
  try {
    for (int s = 0; s < kStages; ++s) workers_[s] = std::thread([this, s] { run(static_cast<Stage>(s)); });
  } catch (const std::system_error&) {
    // No threads to be had: the reader applies its slices itself (a worker
    // that did start finds nothing to do and ends).
    stopping_ = true;
    inline_ = true;
  }
}

void WriteBehind::write(IncomingFile& f, Bytes buffer, std::size_t at) {
  const std::size_t n = buffer.size() - at;
  std::unique_lock lock(mutex_);
  if (!workers_[kWrite].joinable() && !inline_) start_workers();
  if (inline_) {
    lock.unlock();
    drain();
    Slice s{&f, std::move(buffer), at};
    apply(kWrite, s);
    apply(kHash, s);
    lock.lock();
    if (spares_.size() < kSpareBuffers) spares_.push_back(std::move(s.buffer));
    return;
  }
  // One slice larger than the whole queue still goes, alone.
  changed_.wait(lock, [&] { return queue_.empty() || queued_bytes_ + n <= max_bytes_; });
  queue_.push_back(Slice{&f, std::move(buffer), at});
  queued_bytes_ += n;
  lock.unlock();
  changed_.notify_all();
}

std::uint64_t WriteBehind::end_chunk(IncomingFile& f) {
  std::unique_lock lock(mutex_);
  Slice end{&f, {}, 0, true};
  if (!queues()) {
    // Nothing is queued: the chunk's slices were applied already.
    apply(kHash, end);
    return front_seq_;
  }
  const std::uint64_t ticket = front_seq_ + queue_.size();
  queue_.push_back(std::move(end));
  lock.unlock();
  changed_.notify_all();
  return ticket;
}

bool WriteBehind::done(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  return passed(ticket);
}

void WriteBehind::wait(std::uint64_t ticket) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return passed(ticket); });
}

void WriteBehind::drain() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return queue_.empty(); });
}

Bytes WriteBehind::spare() {
  std::lock_guard lock(mutex_);
  if (spares_.empty()) return {};
  Bytes b = std::move(spares_.back());
  spares_.pop_back();
  return b;
}

void WriteBehind::apply(Stage stage, const Slice& s) {
  IncomingFile& f = *s.file;
  if (s.chunk_end) {
    if (stage == kHash) f.chunk_digest = take_chunk_digest(f);
    return;
  }
  if (stage == kHash) {
    hash_received(f, s.bytes());
    return;
  }
  if (f.write_failed()) return;
  if (auto w = f.file.write_all(s.bytes()); !w) {
    f.write_failure = write_error(w.error());
    f.write_failed_flag.store(true, std::memory_order_release);
  }
}

void WriteBehind::run(Stage stage) {
  platform::set_current_thread_name(stage == kWrite ? "file-write" : "file-hash");
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return next_[stage] - front_seq_ < queue_.size() || stopping_; });
    if (next_[stage] - front_seq_ >= queue_.size()) return;  // stopping, and nothing left
    // Elements stay in place while others are added behind them, and this one
    // is not removed before this stage has moved past it.
    const Slice& s = queue_[next_[stage] - front_seq_];
    lock.unlock();
    apply(stage, s);
    lock.lock();
    ++next_[stage];
    // Release the slices every stage is done with.
    const std::uint64_t all_done = std::min(next_[kWrite], next_[kHash]);
    if (front_seq_ == all_done) continue;
    while (front_seq_ < all_done) {
      queued_bytes_ -= queue_.front().bytes().size();
      if (spares_.size() < kSpareBuffers && !queue_.front().chunk_end) {
        spares_.push_back(std::move(queue_.front().buffer));
      }
      queue_.pop_front();
      ++front_seq_;
    }
    changed_.notify_all();
  }
}

}  // namespace velkrin::transfer
