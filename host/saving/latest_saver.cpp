#include "host/saving/latest_saver.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/thread_name.h"

namespace velkrin::host {

struct LatestSaver::State {
  explicit State(Options o) : options(std::move(o)) {}

  const Options options;

  std::mutex mutex;
  std::condition_variable wake;  // the saver: work or stop
  std::condition_variable done;  // flushers: a write ended, or the thread did
  std::optional<Save> waiting;   // guarded by mutex
  std::uint64_t waiting_seq = 0;  // guarded by mutex
  // Snapshots dropped unwritten; destroyed by the saver so that the caller
  // that replaced them does not pay for freeing a large copy. Guarded by mutex.
  std::vector<Save> discard;
  Save last_failed;                // guarded by mutex; the newest write, when it failed
  std::uint64_t submitted_seq = 0;  // guarded by mutex; the newest handed over
  std::uint64_t done_seq = 0;       // guarded by mutex; the newest attempted
  bool last_ok = true;              // guarded by mutex; how the newest attempt ended
  std::uint64_t in_a_row = 0;       // guarded by mutex; failures since the last success
  bool started = false;             // guarded by mutex
  bool no_thread = false;           // guarded by mutex; writes run on the callers
  bool stop = false;                // guarded by mutex
  bool exited = false;              // guarded by mutex
  Counts counts;                    // guarded by mutex
  std::thread thread;
  std::thread::id saver_id;  // set before the thread runs a write
  std::mutex inline_writes;  // serialises writes on callers' threads (no saver thread)

  // Runs the waiting write with the lock released; lock held on entry and exit.
  void write_one(std::unique_lock<std::mutex>& lock) {
    Save job = std::move(*waiting);
    waiting.reset();
    const std::uint64_t seq = waiting_seq;
    lock.unlock();
    std::expected<void, std::string> result;
    try {
      result = job();
    } catch (const std::exception& e) {
      result = std::unexpected(std::string(e.what()));
    } catch (...) {
      result = std::unexpected(std::string("unknown error"));
    }
    lock.lock();
    std::uint64_t failures = 0;
    if (result) {
      ++counts.written;
      in_a_row = 0;
    } else {
      ++counts.failed;
      failures = ++in_a_row;
    }
    // Reported before the write counts as done, so a flush that returns has
    // seen its report.
    if (!result && options.on_failure) {
      lock.unlock();
      options.on_failure(result.error(), failures);
      lock.lock();
    }
    done_seq = seq;
    last_ok = result.has_value();
    Save old;
    // Kept for a flush to try again, unless a newer snapshot has come.
    if (!result && !waiting) old = std::exchange(last_failed, std::move(job));
    else old = std::exchange(last_failed, Save{});
    lock.unlock();
    done.notify_all();
    old = nullptr;
    job = nullptr;
    lock.lock();
  }

  void run() {
    if (!options.thread_name.empty()) platform::set_current_thread_name(options.thread_name);
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stop || waiting || !discard.empty(); });
      if (!discard.empty()) {
        auto dropped = std::move(discard);
        discard.clear();
        lock.unlock();
        dropped.clear();
        lock.lock();
        continue;
      }
      if (waiting) {
        write_one(lock);
        continue;
      }
      if (stop) break;
    }
    exited = true;
    lock.unlock();
    done.notify_all();
  }

  // Without a saver thread: the write runs here, one caller at a time.
  void write_here(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    std::lock_guard one(inline_writes);
    lock.lock();
    auto dropped = std::move(discard);
    discard.clear();
    if (waiting) write_one(lock);
    lock.unlock();
    dropped.clear();
    lock.lock();
  }

  void start(const std::shared_ptr<State>& self) {
    started = true;
    try {
      thread = std::thread([self] { self->run(); });
      saver_id = thread.get_id();
    } catch (const std::system_error&) {
      no_thread = true;
    }
  }
};

LatestSaver::LatestSaver(Options options) : state_(std::make_shared<State>(std::move(options))) {}

LatestSaver::~LatestSaver() {
  (void)flush(kCloseLimit);
  std::unique_lock lock(state_->mutex);
  state_->stop = true;
  lock.unlock();
  state_->wake.notify_all();
  if (!state_->thread.joinable()) return;
  lock.lock();
  // Idle after a flush that ended: the thread leaves at once. A write that
  // hangs is not waited for past the limit.
  const bool ended = state_->done.wait_for(lock, std::chrono::milliseconds(200), [&] { return state_->exited; });
  lock.unlock();
  if (ended) state_->thread.join();
  else state_->thread.detach();
}

void LatestSaver::submit(Save save) {
  auto& st = *state_;
  std::unique_lock lock(st.mutex);
  ++st.counts.submitted;
  if (st.waiting) {
    st.discard.push_back(std::move(*st.waiting));
    ++st.counts.replaced;
  }
  if (st.last_failed) st.discard.push_back(std::exchange(st.last_failed, Save{}));
  st.waiting = std::move(save);
  st.waiting_seq = ++st.submitted_seq;
  if (!st.started) st.start(state_);
  if (st.no_thread) {
    st.write_here(lock);
    return;
  }
  lock.unlock();
  st.wake.notify_one();
}

bool LatestSaver::flush(std::chrono::milliseconds limit) {
  auto& st = *state_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(st.mutex);
  if (st.started && !st.no_thread && std::this_thread::get_id() == st.saver_id) return false;
  const auto written_up_to = [&](std::uint64_t target) {
    return st.done.wait_until(lock, deadline, [&] { return st.done_seq >= target || st.exited; }) &&
           st.done_seq >= target;
  };
  if (!written_up_to(st.submitted_seq)) return false;
  if (st.last_ok || !st.last_failed) return st.last_ok;
  // The newest write failed: once more, now.
  st.waiting = std::exchange(st.last_failed, Save{});
  st.waiting_seq = ++st.submitted_seq;
  if (st.no_thread) {
    st.write_here(lock);
  } else {
    lock.unlock();
    st.wake.notify_one();
    lock.lock();
  }
  return written_up_to(st.submitted_seq) && st.last_ok;
}

LatestSaver::Counts LatestSaver::counts() const {
  std::lock_guard lock(state_->mutex);
  return state_->counts;
}

bool LatestSaver::failing() const {
  std::lock_guard lock(state_->mutex);
  return !state_->last_ok;
}

}  // namespace velkrin::host
