/*
 * Turns byte counts from a transfer into throttled callback reports. The tracker holds the state
 * between calls and is changed without a lock, so calls for one tracker must not overlap; the slot
 * has its own mutex and may change meanwhile.
 */
#include "core/session/progress.h"

namespace velkrin::session {

void ProgressSlot::install(ProgressCallback cb) {
  std::lock_guard lock(mutex_);
  callback_ = std::make_shared<const ProgressCallback>(std::move(cb));
  installed_.store(true, std::memory_order_release);
}

void ProgressSlot::clear() {
  std::lock_guard lock(mutex_);
  callback_.reset();
  installed_.store(false, std::memory_order_release);
}

std::shared_ptr<const ProgressCallback> ProgressSlot::get() const {
  std::lock_guard lock(mutex_);
  return callback_;
}

void emit_progress(ProgressTracker& t, Direction direction, std::uint64_t bytes_done, const ProgressSlot& slot) {
  if (!slot.installed()) return;  // nothing computed, tracker untouched
  emit_progress(t, direction, bytes_done, slot, Clock::now());
}

void emit_progress(ProgressTracker& t, Direction direction, std::uint64_t bytes_done, const ProgressSlot& slot,
                   Clock::time_point now) {
  if (!slot.installed()) return;
  if (t.done) return;
  if (!t.started_at) t.started_at = now;
  const bool complete = bytes_done >= t.total;
  // A count that went backwards gives 0 instead of wrapping round to a huge unsigned step.
  const std::uint64_t progressed = bytes_done > t.last_bytes ? bytes_done - t.last_bytes : 0;
  if (t.last_at && !complete) {
    // Both limits must be met. A dropped call leaves last_at and last_bytes alone, so small steps
    // add up until one passes.
    if (now - *t.last_at < t.min_interval || progressed < t.min_step) return;
  }
  double rate = 0;
  // The rate covers the span since the last report; it stays 0 on the first report or if the clock
  // has not moved.
  if (t.last_at && now > *t.last_at) {
    rate = static_cast<double>(progressed) / std::chrono::duration<double>(now - *t.last_at).count();
  }
  t.last_at = now;
  t.last_bytes = bytes_done;
  t.done = complete;
  const auto elapsed = now > *t.started_at ? now - *t.started_at : Clock::duration::zero();

  if (!slot.installed()) return;
  auto cb = slot.get();
  if (!cb || !*cb) return;
  ProgressEvent ev{t.name,         t.mime,     elapsed,      t.file_id,    t.transfer_id, bytes_done, t.total,
                   t.resumed_from, rate,       t.file_index, t.file_count, direction,     complete};
  (*cb)(ev);
}

}  // namespace velkrin::session
