#pragma once
// One thread that writes the newest of a stream of snapshots, so that the
// threads that change some state (the user interface among them) only copy
// it and hand the copy over.
//
// At most one snapshot waits: a newer one replaces it, so a burst of changes
// costs one or two writes. Writes run one at a time, in the order handed
// over. A failed write is reported through on_failure and not repeated on its
// own: the next snapshot carries the change too. A flush (quit, the end of a
// session) waits, bounded, for every snapshot handed over before it, and tries
// the last one once more when it had failed.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace velkrin::host {

class LatestSaver {
 public:
  // Writes one snapshot; the text says why it failed. Runs on the saver's
  // thread (or the caller's, when no thread could be started).
  using Save = std::function<std::expected<void, std::string>()>;

  struct Options {
    std::string thread_name;  // as the system's tools show it
    // Told each failed write: its text and how many writes in a row have
    // failed now (1, 2, ...). Saver thread.
    std::function<void(const std::string& error, std::uint64_t in_a_row)> on_failure;
  };

  struct Counts {
    std::uint64_t submitted = 0;  // snapshots handed over
    std::uint64_t written = 0;    // writes that succeeded
    std::uint64_t failed = 0;     // writes that failed
    std::uint64_t replaced = 0;   // snapshots dropped for a newer one before their write
  };

  explicit LatestSaver(Options options);
  // Flushes within kCloseLimit, then ends the thread; a write still running
  // after that is left to finish on its own (its closure owns what it uses).
  ~LatestSaver();
  LatestSaver(const LatestSaver&) = delete;
  LatestSaver& operator=(const LatestSaver&) = delete;

  static constexpr std::chrono::milliseconds kCloseLimit{5000};

  // Hands a snapshot's write over; returns at once. A snapshot still waiting
  // is dropped for this one (it is destroyed on the saver's thread, not the
  // caller's). Any thread.
  void submit(Save save);

  // Waits until every snapshot handed over before the call has been written
  // or has failed; when the last write failed it is tried once more. True
  // when that ended within limit and the newest write succeeded. Any thread
  // but the saver's own (from a save it returns false at once).
  bool flush(std::chrono::milliseconds limit);

  Counts counts() const;
  // Whether the newest write that ended failed. Any thread.
  bool failing() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace velkrin::host
