#include "camera-module/reader/ring_reader.h"

#include <cstring>

namespace velkrin::camera_module {

using namespace camera_shared;

namespace {
constexpr std::uint64_t kDimAfterMs = 3000;
// Far beyond any real stream (centuries of video), yet far enough from 2^64
// that advancing a position can never overflow.
constexpr std::uint64_t kMaxPosition = std::uint64_t{1} << 62;
}

RingReader::RingReader(VirtualCameraHeader& header, std::uint8_t* ring, ReaderCounters& counters)
    : header_(header), ring_(ring), counters_(counters) {}

void RingReader::attach() {
  if (attached_) return;
  attached_ = true;
  shared(header_.reader_count).fetch_add(1, std::memory_order_acq_rel);
  position_ = shared(header_.write_pos).load(std::memory_order_acquire);
  counters_.position.store(position_, std::memory_order_relaxed);
  synchronised_ = false;
  pending_ = false;
  request_keyframe();
}

void RingReader::detach() {
  if (!attached_) return;
  attached_ = false;
  shared(header_.reader_count).fetch_sub(1, std::memory_order_acq_rel);
}

void RingReader::store_heartbeat(std::uint64_t now) {
  shared(header_.reader_heartbeat).store(now, std::memory_order_relaxed);
}

std::optional<ConfigSnapshot> RingReader::read_config_if_changed(
    std::optional<std::uint32_t>& cached_seq) {
  const std::uint32_t seq = shared(header_.config_seq).load(std::memory_order_acquire);
  config_seq_ = seq;
  if (cached_seq && *cached_seq == seq) return std::nullopt;
  cached_seq = seq;
  std::uint32_t len = shared(header_.config_len).load(std::memory_order_relaxed);
  if (len > kMaxConfigLen) len = 0;
  ConfigSnapshot c;
  c.bytes.assign(header_.config_bytes, header_.config_bytes + len);
  c.rotation = shared(header_.rotation).load(std::memory_order_relaxed);
  c.mirror = shared(header_.mirror).load(std::memory_order_relaxed) != 0;
  return c;
}

bool RingReader::is_dim(std::uint64_t now) const {
  if (shared(header_.paused).load(std::memory_order_relaxed) != 0) return true;
  // A tick newer than `now` is a frame written since the clock was read,
  // not a silence of ages: counting it as fresh keeps the picture from
  // flickering dark.
  const std::uint64_t tick = shared(header_.writer_tick).load(std::memory_order_relaxed);
  return now > tick && now - tick > kDimAfterMs;
}

void RingReader::request_keyframe() {
  shared(header_.keyframe_request).store(1, std::memory_order_relaxed);
}

bool RingReader::resync(std::uint64_t w) {
  synchronised_ = false;
  counters_.resyncs.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t key = shared(header_.last_key_pos).load(std::memory_order_acquire);
  // A key position ahead of w (only a damaged header has one) would pass the
  // unsigned distance test near the top of the range and loop for ever.
  if (key == kNoKeyFrame || key > w || w - key > kSafeLag) {
    request_keyframe();
    position_ = w;
    return false;
  }
  position_ = key;
  return true;
}

bool RingReader::take(bool key_frame) {
  synchronised_ = synchronised_ || key_frame;
  if (!synchronised_) return false;
  counters_.records.fetch_add(1, std::memory_order_relaxed);
  return true;
}

std::optional<RingRecord> RingReader::next_record() {
  auto handed_out = [this]() -> std::optional<RingRecord> {
    counters_.position.store(position_, std::memory_order_relaxed);
    return RingRecord{std::span<const std::uint8_t>(payload_.data(), payload_len_), key_frame_, pts_};
  };
  for (;;) {
    const std::uint64_t w = shared(header_.write_pos).load(std::memory_order_acquire);
    counters_.position.store(position_, std::memory_order_relaxed);
    if (w > kMaxPosition) {
      // Only a damaged header says this; read nothing until it is mended.
      counters_.corrupt.fetch_add(1, std::memory_order_relaxed);
      position_ = w;
      synchronised_ = false;
      pending_ = false;
      return std::nullopt;
    }

    if (pending_) {
      if (w == pending_w_) {
        // Still nothing published after the copy: the writer may be busy
        // writing over it, unless it has ended its stream (a new stream sets
        // writer_tick before it writes a byte). Otherwise wait.
        if (shared(header_.writer_tick).load(std::memory_order_acquire) != 0) return std::nullopt;
        pending_ = false;
        if (take(key_frame_)) return handed_out();
        continue;
      }
      pending_ = false;
      // Whatever was being written has now been published up to w: the copy
      // is intact when all of it still lies within one ring of w.
      if (w > pending_w_ && w - pending_start_ <= kRingSize) {
        if (take(key_frame_)) return handed_out();
        continue;
      }
      counters_.discarded.fetch_add(1, std::memory_order_relaxed);
      resync(w);
      continue;
    }

    // The writer publishes a configuration before the records that need it.
    // Read after w, a sequence that has moved on since the caller took its
    // configuration may belong to records below w: end the pass so that the
    // caller takes the new one first. (A held copy above was taken while the
    // configuration was still current.)
    if (config_seq_ && shared(header_.config_seq).load(std::memory_order_acquire) != *config_seq_) {
      return std::nullopt;
    }

    // Overrun (or a header initialised again): the records at our position
    // are gone or about to be overwritten.
    if (w < position_ || w - position_ > kSafeLag) {
      if (!resync(w)) return std::nullopt;
    }
    if (position_ == w) return std::nullopt;

    const std::uint64_t at = ring_offset(position_);
    if (position_ % 8 != 0) {
      // Only a damaged header yields this; an unaligned offset could read past the ring.
      counters_.corrupt.fetch_add(1, std::memory_order_relaxed);
      position_ = w;
      synchronised_ = false;
      continue;
    }
    const std::uint32_t len = ring_u32(ring_, at).load(std::memory_order_relaxed);
    if (len == kWrapMarker) {
      // The writer publishes the record after a marker, so the next lap
      // starts at or before w; anything else would bounce between here and
      // a resynchronisation forever.
      if (next_lap(position_) > w) {
        counters_.corrupt.fetch_add(1, std::memory_order_relaxed);
        position_ = w;
        synchronised_ = false;
        continue;
      }
      position_ = next_lap(position_);
      continue;
    }
    const std::uint64_t size = record_size(len);
    if (len > kMaxReaderPayload || at + size > kRingSize || size > w - position_) {
      counters_.corrupt.fetch_add(1, std::memory_order_relaxed);
      position_ = w;
      synchronised_ = false;
      continue;
    }

    key_frame_ = (ring_u32(ring_, at + kRecordFlagsOffset).load(std::memory_order_relaxed) &
                  kKeyFrameFlag) != 0;
    pts_ = ring_u64(ring_, at + kRecordPtsOffset).load(std::memory_order_relaxed);
    if (payload_.size() < len) payload_.resize(len);
    if (len != 0) std::memcpy(payload_.data(), ring_ + at + kRecordHeaderSize, len);
    payload_len_ = len;
    const std::uint64_t start = position_;
    position_ += size;
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    if (after_copy_for_fuzzing) after_copy_for_fuzzing();
#endif

    // Everything the copy may have seen of the writer was written after it
    // published a position no later than w2 (it fences before writing).
    std::atomic_thread_fence(std::memory_order_acquire);
    const std::uint64_t w2 = shared(header_.write_pos).load(std::memory_order_acquire);

    // The writer's next record starts at w2 and may be up to the largest
    // record long: the copy is safe from it, and from every published one,
    // only while it starts within kSafeLag of w2.
    if (w2 < start || w2 - start > kSafeLag) {
      counters_.discarded.fetch_add(1, std::memory_order_relaxed);
      resync(w2);
      continue;
    }
    // Past the middle of the ring, that next record may instead wrap to ring
    // offset 0 and reach up to kMaxRecordSize into the ring. A copy from
    // there waits until the writer shows where it went.
    if (ring_offset(w2) > kSafeLag && ring_offset(start) < kMaxRecordSize) {
      counters_.deferred.fetch_add(1, std::memory_order_relaxed);
      pending_ = true;
      pending_w_ = w2;
      pending_start_ = start;
      counters_.position.store(position_, std::memory_order_relaxed);
      return std::nullopt;
    }
    if (take(key_frame_)) return handed_out();
  }
}

}  // namespace velkrin::camera_module
