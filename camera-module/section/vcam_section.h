#pragma once
// The camera module's side of the shared section: it creates the section
// (readable and writable by the owning user only) and initialises the header
// when nobody has yet.
#include <optional>
#include <string_view>

#include "camera-shared/section_layout.h"
#include "platform/shared_memory.h"

namespace velkrin::camera_module {

class VcamSection {
 public:
  camera_shared::VirtualCameraHeader& header() const {
    return *reinterpret_cast<camera_shared::VirtualCameraHeader*>(memory_.data());
  }
  std::uint8_t* ring() const { return memory_.data() + camera_shared::kHeaderSize; }
  // True when this open wrote a fresh header (write_pos back to 0).
  bool initialised() const { return initialised_; }

 private:
  friend std::optional<VcamSection> open_vcam_section(std::string_view name);
  VcamSection(platform::SharedMemory memory, bool initialised)
      : memory_(std::move(memory)), initialised_(initialised) {}

  platform::SharedMemory memory_;
  bool initialised_;
};

// Creates or opens the section and maps it whole. A section that already
// carries the magic is used unchanged, so positions, configuration and
// counters carry on; any other is initialised, the magic stored last so that
// an opener that sees it sees a complete header. Absent when the section
// cannot be had (the caller retries). Any thread.
std::optional<VcamSection> open_vcam_section(std::string_view name = camera_shared::kSectionName);

}  // namespace velkrin::camera_module
