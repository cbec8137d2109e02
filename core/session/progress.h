#pragma once
// Transfer progress: one tracker per file, throttled to at most one report
// per 100 ms and per 1 MiB, except the completing report.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velkrin::session {

using FileId = std::array<std::uint8_t, 16>;
using Clock = std::chrono::steady_clock;

enum class Direction : std::uint8_t { send = 0, receive = 1 };

struct ProgressEvent {
  std::string name;
  std::optional<std::string> mime;
  Clock::duration elapsed{};
  FileId file_id{};
  FileId transfer_id{};
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t resumed_from = 0;
  double rate_bps = 0;
  std::uint32_t file_index = 0;
  std::uint32_t file_count = 1;
  Direction direction = Direction::send;
  bool done = false;
};

using ProgressCallback = std::function<void(const ProgressEvent&)>;

// The session's callback slot. The host may install or replace the callback
// from any thread; a report under way keeps the callback it took.
class ProgressSlot {
 public:
  void install(ProgressCallback cb);
  void clear();
  bool installed() const { return installed_.load(std::memory_order_acquire); }
  std::shared_ptr<const ProgressCallback> get() const;

 private:
  std::atomic<bool> installed_{false};
  mutable std::mutex mutex_;  // guards callback_
  std::shared_ptr<const ProgressCallback> callback_;
};

struct ProgressTracker {
  std::string name;
  std::optional<std::string> mime;
  FileId file_id{};
  FileId transfer_id{};
  std::uint64_t total = 0;
  std::uint64_t resumed_from = 0;
  std::uint32_t file_index = 0;
  std::uint32_t file_count = 1;
  Clock::duration min_interval = std::chrono::milliseconds(100);
  std::uint64_t min_step = 1 << 20;
  std::optional<Clock::time_point> started_at;
  std::optional<Clock::time_point> last_at;
  std::uint64_t last_bytes = 0;
  bool done = false;
};

// The first activity of a timed Offer: which file showed it and how long after
// the Offer arrived. At most one report per Offer.
struct FirstDataReport {
  std::string label;  // the tracker's name
  Clock::duration elapsed{};
  FileId transfer_id{};
  FileId file_id{};
  std::uint32_t file_index = 0;
  std::uint32_t file_count = 1;
};
using FirstDataSignature = void(const FirstDataReport&);

// Reports bytes_done through the slot's callback when the throttle lets it pass.
void emit_progress(ProgressTracker& tracker, Direction direction, std::uint64_t bytes_done, const ProgressSlot& slot);
// The same with the current instant given (tests).
void emit_progress(ProgressTracker& tracker, Direction direction, std::uint64_t bytes_done, const ProgressSlot& slot,
                   Clock::time_point now);

}  // namespace velkrin::session
