#pragma once
// Writing and hashing received file data behind the session's reader, so that
// it opens the next record while the last slices go to disk and through both
// BLAKE3 hashers. Two threads of its own: one writes, one hashes; each takes
// the slices in the order they were queued. The queue holds a bounded number
// of bytes, and the reader waits when it is full (the phone then waits on the
// socket), so memory stays the same whatever the size of the file.
//
// The reader owns the files as before. While a file has queued slices the
// workers alone touch its partial file handle, its hashers and its write
// failure; the reader calls drain() before it reads or changes any of them
// (the end of the file, a cancel, a release). A chunk's hash is checked
// without stopping: the end of the chunk is queued behind its slices, and the
// reader looks at the chunk's digest once the workers are through it.
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/transfer/incoming_file.h"

namespace velkrin::transfer {

// One chunk: the next chunk's slices are read and queued while the last one's
// are still written and hashed.
inline constexpr std::size_t kWriteBehindBytes = wire::kChunkSize;
// Enough to refill the queue without allocating: buffers given back to the
// system would come back as fresh pages, each faulted in and cleared again.
inline constexpr std::size_t kSpareBuffers = kWriteBehindBytes / wire::kDataSliceMax + 1;

// Where the queued work runs: on the two threads of its own, or on the
// reader at each write (as when no thread can be had), for a caller whose
// files are too small to repay starting threads, such as a fuzz target.
enum class WriteBehindThreads { own, none };

class WriteBehind {
 public:
  explicit WriteBehind(std::size_t max_queued_bytes = kWriteBehindBytes,
                       WriteBehindThreads threads = WriteBehindThreads::own)
      : max_bytes_(max_queued_bytes), inline_(threads == WriteBehindThreads::none) {}
  // Applies what is queued, then ends the workers.
  ~WriteBehind();
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Queues buffer[at..] for f, whose partial file is open: written at the
  // file's position and fed to both hashers, as write_data does. Once a write
  // of f has failed its later slices are not written and f.write_failed() is
  // true. f must outlive the next drain(). Waits while the queue is full. The
  // reader thread only.
  void write(IncomingFile& f, Bytes buffer, std::size_t at);

  // Queues the end of f's current chunk behind its slices: once the workers
  // are through it, the chunk's digest is in f.chunk_digest and the chunk
  // hasher has started over. Gives its ticket. The reader thread only.
  std::uint64_t end_chunk(IncomingFile& f);
  // Whether the workers are through what was queued up to the ticket's end
  // of a chunk (without waiting), and waiting for it. The reader thread only.
  bool done(std::uint64_t ticket);
  void wait(std::uint64_t ticket);

  // Waits until every queued slice has been written and hashed. The reader
  // thread only.
  void drain();

  // A buffer of a slice written and hashed, to be filled again (kept mapped,
  // so that the next frame's bytes do not land on fresh pages); empty when
  // there is none. Any thread.
  Bytes spare();

 private:
  enum Stage { kWrite = 0, kHash = 1, kStages = 2 };
  struct Slice {
    IncomingFile* file = nullptr;
    Bytes buffer;
    std::size_t at = 0;
    bool chunk_end = false;  // no bytes: the end of the file's chunk
    ByteView bytes() const { return ByteView(buffer).subspan(at); }
  };
  void run(Stage stage);
  static void apply(Stage stage, const Slice& s);
  void start_workers();  // under mutex_
  // Whether the workers take queued slices; false when the reader applies
  // its own (before the first slice, or when no thread could be had).
  bool queues() const { return workers_[kWrite].joinable() && !inline_; }  // under mutex_
  // Whether every stage is through the ticket's entry (released, or nothing queued).
  bool passed(std::uint64_t ticket) const { return ticket < front_seq_ || queue_.empty(); }  // under mutex_

  const std::size_t max_bytes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Slice> queue_;                    // guarded by mutex_: not yet through every stage
  std::uint64_t front_seq_ = 0;                // guarded by mutex_: number of queue_.front()
  std::array<std::uint64_t, kStages> next_{};  // guarded by mutex_: the next slice of each stage
  std::size_t queued_bytes_ = 0;               // guarded by mutex_
  bool stopping_ = false;                      // guarded by mutex_
  bool inline_ = false;                        // guarded by mutex_: no workers, or none could be started
  std::vector<Bytes> spares_;                  // guarded by mutex_: at most kSpareBuffers
  std::array<std::thread, kStages> workers_;   // started with the first slice
};

}  // namespace velkrin::transfer
