/*
 * Moves frames from pushing threads to one receiver under a single mutex, with a condition
 * variable to wake the receiver. Three flags record how the sender, the receiver or the bound
 * ended the queue; none is ever cleared, so an ended queue stays ended.
 */
#include "host/sync/sync_queue.h"

#include <utility>

namespace velkrin::host {

std::pair<std::shared_ptr<SyncFrameQueue>, std::shared_ptr<SyncQueueSender>> SyncFrameQueue::create() {
  auto queue = std::make_shared<SyncFrameQueue>();
  auto sender = std::make_shared<SyncQueueSender>(queue);
  return {std::move(queue), std::move(sender)};
}

SyncQueueSender::SyncQueueSender(std::shared_ptr<SyncFrameQueue> queue) : queue_(std::move(queue)) {}

SyncQueueSender::~SyncQueueSender() {
  {
    std::lock_guard lock(queue_->mutex_);
    queue_->sender_gone_ = true;
  }
  queue_->changed_.notify_all();
}

void SyncQueueSender::push(std::uint8_t type, ByteView payload) const {
  SyncFrameQueue& q = *queue_;
  {
    std::lock_guard lock(q.mutex_);
    if (q.receiver_gone_ || q.overflowed_) return;
    // bytes_ never passes the bound, so the subtraction cannot wrap. With 10 bytes left, a payload
    // of 10 fits and one of 11 overflows.
    if (q.frames_.size() >= kSyncQueueMaxFrames || payload.size() > kSyncQueueMaxBytes - q.bytes_) {
      q.overflowed_ = true;
      q.frames_.clear();
      q.bytes_ = 0;
    } else {
      q.frames_.push_back(SyncFrame{type, Bytes(payload.begin(), payload.end())});
      q.bytes_ += payload.size();
    }
  }
  q.changed_.notify_all();
}

std::variant<SyncFrame, SyncFrameQueue::End> SyncFrameQueue::pop() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return overflowed_ || !frames_.empty() || sender_gone_; });
  if (overflowed_) return End::overflow;
  // Reached with no frames only when the sender is gone; frames queued before that are handed out
  // first.
  if (frames_.empty()) return End::closed;
  SyncFrame frame = std::move(frames_.front());
  frames_.pop_front();
  bytes_ -= frame.payload.size();
  return frame;
}

void SyncFrameQueue::leave() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  frames_.clear();
  bytes_ = 0;
}

}  // namespace velkrin::host
