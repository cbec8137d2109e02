/*
 * Makes partial files one at a time, in the order asked for, on a worker thread that the first
 * start() creates. Each queued job shares a PartialOpen with its file, and run() leaves the result
 * there once the creation has been tried.
 */
#include "core/transfer/open_ahead.h"

#include <system_error>
#include <utility>

#include "platform/thread_name.h"

namespace velkrin::transfer {

OpenAhead::~OpenAhead() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool OpenAhead::start(IncomingFile& f) {
  auto opening = std::make_shared<PartialOpen>();
  Job job{opening, f.files, f.inbox, f.partial_path};
  {
    std::lock_guard lock(mutex_);
    if (no_thread_) return false;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        // Kept for good: later calls return false at once and never try for a thread again.
        no_thread_ = true;
        return false;
      }
    }
    jobs_.push_back(std::move(job));
  }
  changed_.notify_one();
  f.opening = std::move(opening);
  return true;
}

void OpenAhead::run() {
  platform::set_current_thread_name("file-open");
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and nothing left
    const Job job = std::move(jobs_.front());
    jobs_.pop_front();
    // Unlocked during the creation, so that start() can queue more without waiting for the disk.
    lock.unlock();
    job.opening->set(open_partial_at(*job.files, job.inbox, job.path, 0));
    lock.lock();
  }
}

}  // namespace velkrin::transfer
