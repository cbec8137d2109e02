#pragma once
// One reader's walk over the shared ring: attach at the live edge, follow
// the writer's configuration and display state, and hand out complete frame
// records in order, resynchronising on the newest key frame after an overrun.
//
// A record is handed out only when no write of the writer can have touched
// it while it was copied: neither one already published nor the one the
// writer may be in the middle of, which can be as large as the largest
// record and may wrap to the start of the ring. Used by one thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "camera-shared/section_layout.h"

namespace velkrin::camera_module {

// The furthest a reader may lag behind write_pos and still copy a record
// safely: a ring less the largest record the writer may be writing.
inline constexpr std::uint64_t kSafeLag = camera_shared::kRingSize - camera_shared::kMaxRecordSize;

// Counters for statistics and tests; written by the reader thread, read by
// anyone.
struct ReaderCounters {
  std::atomic<std::uint64_t> records{0};    // records handed out for decoding
  std::atomic<std::uint64_t> resyncs{0};    // overruns: jumped to a key frame or the live edge
  std::atomic<std::uint64_t> corrupt{0};    // impossible records skipped
  std::atomic<std::uint64_t> discarded{0};  // copies the writer overwrote meanwhile
  std::atomic<std::uint64_t> deferred{0};   // copies held until the writer's next record
  std::atomic<std::uint64_t> pictures{0};   // decoded pictures stored
  std::atomic<std::uint64_t> decode_failures{0};
  std::atomic<std::uint64_t> position{0};   // the reader's logical position
};

struct RingRecord {
  std::span<const std::uint8_t> payload;  // valid until the next next_record()
  bool key_frame = false;
  std::uint64_t pts = 0;  // microseconds
};

struct ConfigSnapshot {
  std::vector<std::uint8_t> bytes;
  std::uint16_t rotation = 0;
  bool mirror = false;
};

class RingReader {
 public:
  // `header` and `ring` belong to a mapped section that outlives this reader.
  RingReader(camera_shared::VirtualCameraHeader& header, std::uint8_t* ring,
             ReaderCounters& counters);

  // Counts this reader in, starts at the live edge unsynchronised and asks
  // for a key frame. Once.
  void attach();
  // Counts this reader out when it attached.
  void detach();

  void store_heartbeat(std::uint64_t now);

  // When config_seq differs from `cached_seq` (or nothing is cached): caches
  // it and returns the configuration (a length over the limit reads as 0)
  // with rotation and mirror.
  std::optional<ConfigSnapshot> read_config_if_changed(std::optional<std::uint32_t>& cached_seq);

  // Paused, or the writer silent for more than 3,000 ms.
  bool is_dim(std::uint64_t now) const;

  void request_keyframe();

  // The next record to decode, or nothing when this pass has nothing more.
  // Also nothing while a configuration newer than the one read_config_if_changed
  // last reported is published: the writer publishes it before the records
  // that need it, so the caller reads it before it decodes further.
  std::optional<RingRecord> next_record();

  std::uint64_t position() const { return position_; }

#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  // The fuzz build's stand-in for the writer's process: called between the
  // copy of a record and the second look at write_pos, where that process
  // may have moved on.
  std::function<void()> after_copy_for_fuzzing;
#endif

 private:
  // Jumps to the newest key frame when it is still safely in the ring;
  // otherwise asks for a key frame and goes to the live edge (false).
  bool resync(std::uint64_t w);
  // The synchronisation rule: skip until a key frame after a jump.
  bool take(bool key_frame);

  camera_shared::VirtualCameraHeader& header_;
  std::uint8_t* ring_;
  ReaderCounters& counters_;
  // The sequence of the configuration the caller holds; none before it asked.
  std::optional<std::uint32_t> config_seq_;
  bool attached_ = false;
  bool synchronised_ = false;
  std::uint64_t position_ = 0;
  std::vector<std::uint8_t> payload_;
  std::uint32_t payload_len_ = 0;
  bool key_frame_ = false;
  std::uint64_t pts_ = 0;
  // A copy that a wrapping write might have reached, held until write_pos
  // moves past `pending_w_` and shows where that write went.
  bool pending_ = false;
  std::uint64_t pending_w_ = 0;
  std::uint64_t pending_start_ = 0;
};

}  // namespace velkrin::camera_module
