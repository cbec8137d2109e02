#pragma once
// An unbounded channel with any number of senders and one receiver: the
// session's event channel, the waiter channels of the pending-reply table and
// the done channel of the file-finishing threads.
//
// Sending never blocks. The receiver sees "disconnected" once every sender is
// gone and every queued item has been taken; a sender sees a failed send once
// the receiver is gone. Senders and the receiver may live on any threads.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velkrin::session {

namespace detail {

template <typename T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> items;         // guarded by mutex
  std::size_t senders = 0;     // guarded by mutex
  bool receiver_alive = true;  // guarded by mutex
};

}  // namespace detail

enum class RecvStatus { item, timeout, disconnected };

template <typename T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) { attach(); }
  Sender(const Sender& o) : core_(o.core_) { attach(); }
  Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      reset();
      core_ = o.core_;
      attach();
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      reset();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~Sender() { reset(); }

  // Queues item; false (item dropped) when the receiver is gone or this
  // sender is empty.
  bool send(T item) const {
    if (!core_) return false;
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->receiver_alive) return false;
      core_->items.push_back(std::move(item));
    }
    core_->changed.notify_all();
    return true;
  }

  // Lets go of the channel; the last sender to go wakes the receiver.
  void reset() {
    if (!core_) return;
    bool last = false;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
    }
    if (last) core_->changed.notify_all();
    core_.reset();
  }

  explicit operator bool() const { return core_ != nullptr; }

 private:
  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Blocks for the next item; nullopt once disconnected and drained.
  std::optional<T> recv() {
    std::unique_lock lock(core_->mutex);
    core_->changed.wait(lock, [&] { return !core_->items.empty() || core_->senders == 0; });
    return take(lock);
  }

  // Waits until deadline. An item already queued is given even when the
  // deadline has passed.
  template <typename Clock, typename Duration>
  RecvStatus recv_until(std::chrono::time_point<Clock, Duration> deadline, std::optional<T>& out) {
    std::unique_lock lock(core_->mutex);
    core_->changed.wait_until(lock, deadline, [&] { return !core_->items.empty() || core_->senders == 0; });
    if (!core_->items.empty()) {
      out = take(lock);
      return RecvStatus::item;
    }
    return core_->senders == 0 ? RecvStatus::disconnected : RecvStatus::timeout;
  }

  // The next item if one is queued, without waiting.
  std::optional<T> try_recv() {
    std::unique_lock lock(core_->mutex);
    return take(lock);
  }

  // True once every sender is gone (queued items may remain).
  bool disconnected() const {
    std::lock_guard lock(core_->mutex);
    return core_->senders == 0;
  }

  explicit operator bool() const { return core_ != nullptr; }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (core_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(core_->items.front()));
    core_->items.pop_front();
    return item;
  }

  void release() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      dropped.swap(core_->items);
    }
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace velkrin::session
