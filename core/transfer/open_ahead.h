#pragma once
// Creating small files' partial files ahead of their Data, on a thread of its
// own. A received file of one slice costs the reader little more than its
// partial file's creation (the partial folder walked and checked, the file
// made), which runs here meanwhile, with the same checks made just before the
// file is made. The reader takes the file at the first Data (waiting if it is
// not made yet) through the file's `opening` (core/transfer/incoming_file.h).
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "core/transfer/incoming_file.h"

namespace velkrin::transfer {

class OpenAhead {
 public:
  OpenAhead() = default;
  // Makes what is queued, then ends the thread: a file's opening is always
  // answered.
  ~OpenAhead();
  OpenAhead(const OpenAhead&) = delete;
  OpenAhead& operator=(const OpenAhead&) = delete;

  // Queues the creation of f's partial file (empty, nothing received yet) and
  // sets f.opening. False, with nothing queued, when no thread could be had.
  bool start(IncomingFile& f);

 private:
  // One partial file to make, empty, and where to leave it.
  struct Job {
    std::shared_ptr<PartialOpen> opening;
    platform::FileSystem* files = nullptr;
    std::filesystem::path inbox;
    std::filesystem::path path;
  };
  void run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;                    // guarded by mutex_
  bool stopping_ = false;                   // guarded by mutex_
  bool no_thread_ = false;                  // guarded by mutex_
  std::thread thread_;
};

}  // namespace velkrin::transfer
