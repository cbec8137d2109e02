#pragma once
// CameraWriter: how the host's media streams feed the phone's camera into
// the virtual camera. The camera module creates the shared section only
// while the camera is in use, so the writer opens it lazily, tries at most
// every 500 ms and quietly drops what it cannot deliver; it never blocks a
// stream.
//
// The six operations are, in this order, the host's virtual-camera sink
// (publish_config, write_frame, set_paused, take_keyframe_request,
// live_reader_count, finish_camera_stream). Any thread; each runs under the
// mapping lock, so frames of two streams never interleave in the ring.
// Lock order: mapping, then retry, then stored configuration.
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "camera-shared/section_layout.h"
#include "camera-writer/camera_section.h"
#include "platform/tick_count.h"

namespace velkrin::camera_writer {

class CameraWriter {
 public:
  struct Options {
    std::string section_name = camera_shared::kSectionName;
    platform::TickClock clock = platform::tick_count_ms;
  };

  CameraWriter();
  explicit CameraWriter(Options options);

  // Stores the configuration (whatever its length) and publishes it when the
  // section is mapped and it fits (4,032 bytes at most).
  void publish_config(std::span<const std::uint8_t> config, std::uint32_t video_width,
                      std::uint32_t video_height, std::uint16_t rotation, std::uint8_t mirror);
  void write_frame(std::span<const std::uint8_t> access_unit, bool key_frame, std::uint64_t pts_us);
  void set_paused(std::uint8_t paused);
  bool take_keyframe_request();
  std::uint32_t live_reader_count();
  // Marks the stream ended (paused, writer silent) and lets the section go.
  // The stored configuration stays for the next stream.
  void finish_camera_stream();

 private:
  struct StoredConfig {
    std::vector<std::uint8_t> bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t rotation = 0;
    std::uint8_t mirror = 0;
  };

  // Maps the section when it can; called with mapping_mutex_ held.
  bool ensure_mapped();

  const Options options_;
  std::mutex mapping_mutex_;
  std::optional<CameraSection> section_;         // guarded by mapping_mutex_
  std::mutex retry_mutex_;
  std::optional<std::uint64_t> last_attempt_;    // guarded by retry_mutex_
  std::mutex config_mutex_;
  std::optional<StoredConfig> config_;           // guarded by config_mutex_
};

}  // namespace velkrin::camera_writer
