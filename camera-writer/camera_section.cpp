/*
 * Opens the shared section the camera module created and stores frames, configuration and pause
 * state in it. open_camera_section hands out a CameraSection only after the header passed its
 * checks, so the methods use the mapped header without checking it again. Data goes in first; the
 * field that announces it, write_pos for a record or config_seq for a configuration, follows with
 * release ordering.
 */
#include "camera-writer/camera_section.h"

#include <atomic>
#include <cstring>

namespace velkrin::camera_writer {

using namespace camera_shared;

namespace {
constexpr std::uint64_t kLiveHeartbeatMs = 2000;
}

std::optional<CameraSection> open_camera_section(std::string_view name) {
  auto memory = platform::SharedMemory::open_existing(name, kSectionSize);
  if (!memory) return std::nullopt;
  auto& h = *reinterpret_cast<VirtualCameraHeader*>(memory->data());
  // The magic is stored last at initialisation, so loading it first with acquire means that the
  // version and size read after it are the initialised ones.
  if (shared(h.magic).load(std::memory_order_acquire) != kMagic ||
      shared(h.version).load(std::memory_order_relaxed) != kVersion ||
      shared(h.section_size).load(std::memory_order_relaxed) != kSectionSize) {
    return std::nullopt;
  }
  return CameraSection(std::move(*memory));
}

void close_camera_section(std::optional<CameraSection>& section) { section.reset(); }

void CameraSection::publish_config(std::span<const std::uint8_t> config,
                                   std::uint32_t video_width, std::uint32_t video_height,
                                   std::uint16_t rotation, std::uint8_t mirror) {
  if (config.size() > kMaxConfigLen) return;
  auto& h = header();
  if (!config.empty()) std::memcpy(h.config_bytes, config.data(), config.size());
  shared(h.config_len).store(static_cast<std::uint32_t>(config.size()), std::memory_order_relaxed);
  shared(h.rotation).store(rotation, std::memory_order_relaxed);
  shared(h.mirror).store(mirror, std::memory_order_relaxed);
  shared(h.video_width).store(video_width, std::memory_order_relaxed);
  shared(h.video_height).store(video_height, std::memory_order_relaxed);
  shared(h.config_seq).fetch_add(1, std::memory_order_release);
}

void CameraSection::write_frame(std::span<const std::uint8_t> access_unit, bool key_frame,
                                std::uint64_t pts, std::uint64_t now) {
  auto& h = header();
  shared(h.writer_tick).store(now, std::memory_order_relaxed);
  const std::uint64_t size = record_size(access_unit.size());
  if (access_unit.size() > kMaxWriterPayload) return;

  // Only this writer stores write_pos. Rounding up keeps every record on an
  // 8-byte boundary even if the header was damaged, so nothing is written
  // past the ring's end.
  std::uint64_t p = (shared(h.write_pos).load(std::memory_order_relaxed) + 7) & ~std::uint64_t{7};
  std::uint64_t at = ring_offset(p);
  // A reader that sees any byte written below must also see the position
  // published before them, so that it can tell its copy may be torn.
  std::atomic_thread_fence(std::memory_order_release);
  std::uint8_t* ring = this->ring();
  // p is a multiple of 8, so at least 8 bytes remain here and the 4-byte marker fits. With 16
  // bytes left, a 24-byte record leaves a marker and starts at offset 0 of the next lap.
  if (at + size > kRingSize) {
    ring_u32(ring, at).store(kWrapMarker, std::memory_order_relaxed);
    at = 0;
    p = next_lap(p);
  }
  const auto len = static_cast<std::uint32_t>(access_unit.size());
  ring_u32(ring, at).store(len, std::memory_order_relaxed);
  ring_u32(ring, at + kRecordFlagsOffset).store(key_frame ? kKeyFrameFlag : 0, std::memory_order_relaxed);
  ring_u64(ring, at + kRecordPtsOffset).store(pts, std::memory_order_relaxed);
  if (len != 0) std::memcpy(ring + at + kRecordHeaderSize, access_unit.data(), len);
  // Three payload bytes make a 24-byte record, so 5 bytes are cleared here; otherwise bytes from
  // an earlier lap would stay in the padding.
  std::memset(ring + at + kRecordHeaderSize + len, 0, size - kRecordHeaderSize - len);
  // Stores the logical position, not the ring offset, and does so before the release store that
  // publishes the record.
  if (key_frame) shared(h.last_key_pos).store(p, std::memory_order_relaxed);
  shared(h.write_pos).store(p + size, std::memory_order_release);
}

void CameraSection::set_paused(bool paused) {
  shared(header().paused).store(paused ? 1 : 0, std::memory_order_relaxed);
}

bool CameraSection::take_keyframe_request() {
  // Reading and clearing in one atomic step keeps a request that arrives in between from being
  // lost; several requests before a call count as one.
  return shared(header().keyframe_request).exchange(0, std::memory_order_acq_rel) != 0;
}

std::uint32_t CameraSection::live_reader_count(std::uint64_t now) const {
  auto& h = header();
  const std::uint64_t beat = shared(h.reader_heartbeat).load(std::memory_order_relaxed);
  // The subtraction is unsigned, so a heartbeat ahead of now would wrap to a huge age; it counts
  // as 0 instead.
  const std::uint64_t age = now > beat ? now - beat : 0;
  if (age >= kLiveHeartbeatMs) return 0;
  return shared(h.reader_count).load(std::memory_order_relaxed);
}

void CameraSection::end_of_stream() {
  auto& h = header();
  shared(h.paused).store(1, std::memory_order_relaxed);
  shared(h.writer_tick).store(0, std::memory_order_relaxed);
}

}  // namespace velkrin::camera_writer
