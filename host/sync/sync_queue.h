#pragma once
// The hand-off of a phone's sync frames from the session's reader thread to
// its sync session thread: a first-in first-out queue with one sending end
// (the session's sync-frame handler) and one receiving end (the thread).
//
// The queue is bounded. A well-behaved phone has at most a few batches and
// summaries unanswered, so a backlog of kSyncQueueMaxFrames frames or
// kSyncQueueMaxBytes payload bytes means the phone sends faster than the PC
// can merge and save. Dropping single frames would desynchronise the batch
// accounting on both sides for good (a lost summary keeps a batch unanswered
// forever), so an overflow ends the queue instead: the receiver sees
// `overflow`, the session's sync stops, and the phone's next session starts
// over with a hello. The reader thread never blocks and never buffers more
// than the bound.
//
// The receiver sees `closed` once the sending end is dropped (the session's
// handler slot emptied or the session released) and every queued frame was
// taken.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "core/bytes.h"

namespace velkrin::host {

inline constexpr std::size_t kSyncQueueMaxFrames = 64;
inline constexpr std::size_t kSyncQueueMaxBytes = 16u << 20;

struct SyncFrame {
  std::uint8_t type = 0;
  Bytes payload;
};

class SyncFrameQueue;

// The sending end; copies share it, and the last copy to go closes the queue.
// Any thread; calls are serialised by the queue's lock.
class SyncQueueSender {
 public:
  explicit SyncQueueSender(std::shared_ptr<SyncFrameQueue> queue);
  ~SyncQueueSender();
  SyncQueueSender(const SyncQueueSender&) = delete;
  SyncQueueSender& operator=(const SyncQueueSender&) = delete;

  // Copies the payload in. Dropped in silence when the receiver has gone or
  // the queue has overflowed; this call overflows it when the bound is passed.
  void push(std::uint8_t type, ByteView payload) const;

 private:
  std::shared_ptr<SyncFrameQueue> queue_;
};

class SyncFrameQueue {
 public:
  enum class End { closed, overflow };

  // A new queue and its one sending end.
  static std::pair<std::shared_ptr<SyncFrameQueue>, std::shared_ptr<SyncQueueSender>> create();

  // Blocks until a frame is queued or the queue ends. After an overflow the
  // queued frames are not handed out. Receiver thread only.
  std::variant<SyncFrame, End> pop();

  // The receiver lets go: later pushes are dropped and the queued frames freed.
  void leave();

 private:
  friend class SyncQueueSender;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<SyncFrame> frames_;  // guarded by mutex_
  std::size_t bytes_ = 0;         // guarded by mutex_
  bool sender_gone_ = false;      // guarded by mutex_
  bool receiver_gone_ = false;    // guarded by mutex_
  bool overflowed_ = false;       // guarded by mutex_
};

}  // namespace velkrin::host
