#pragma once
// The main program's side of the shared section: it only ever opens a
// section the camera module created, and writes frames, configuration and
// pause state into it.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "camera-shared/section_layout.h"
#include "platform/shared_memory.h"

namespace velkrin::camera_writer {

// A mapped section whose magic, version and size were checked. One writer
// thread at a time (the caller serialises).
class CameraSection {
 public:
  // Publishes the configuration: bytes, length, rotation, mirror and video
  // size first, then config_seq plus one. Configurations over 4,032 bytes
  // are not published.
  void publish_config(std::span<const std::uint8_t> config, std::uint32_t video_width,
                      std::uint32_t video_height, std::uint16_t rotation, std::uint8_t mirror);
  // Stores one record (wrapping when it does not fit before the ring's end)
  // and publishes it by advancing write_pos last. writer_tick is set to `now`
  // first, even for a record over the limit, which is dropped.
  void write_frame(std::span<const std::uint8_t> access_unit, bool key_frame, std::uint64_t pts,
                   std::uint64_t now);
  void set_paused(bool paused);
  // True when a reader asked for a key frame since the last call.
  bool take_keyframe_request();
  // reader_count while the readers' heartbeat is under 2,000 ms old, else 0.
  std::uint32_t live_reader_count(std::uint64_t now) const;
  // paused = 1 and writer_tick = 0: readers dim the last picture.
  void end_of_stream();

  camera_shared::VirtualCameraHeader& header() const {
    return *reinterpret_cast<camera_shared::VirtualCameraHeader*>(memory_.data());
  }
  std::uint8_t* ring() const { return memory_.data() + camera_shared::kHeaderSize; }

 private:
  friend std::optional<CameraSection> open_camera_section(std::string_view name);
  explicit CameraSection(platform::SharedMemory memory) : memory_(std::move(memory)) {}

  platform::SharedMemory memory_;
};

// Opens and maps an existing section; absent when there is none or when its
// magic, version or size do not match (it is then never written).
std::optional<CameraSection> open_camera_section(std::string_view name = camera_shared::kSectionName);

// Unmaps and closes; failures are ignored.
void close_camera_section(std::optional<CameraSection>& section);

}  // namespace velkrin::camera_writer
