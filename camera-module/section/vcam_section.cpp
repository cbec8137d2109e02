#include "camera-module/section/vcam_section.h"

#include <atomic>

namespace velkrin::camera_module {

using namespace camera_shared;

std::optional<VcamSection> open_vcam_section(std::string_view name) {
  auto memory = platform::SharedMemory::create_or_open(name, kSectionSize);
  if (!memory) return std::nullopt;
  auto& h = *reinterpret_cast<VirtualCameraHeader*>(memory->data());
  if (!memory->created() && shared(h.magic).load(std::memory_order_acquire) == kMagic) {
    return VcamSection(std::move(*memory), false);
  }
  // Word by word, each store atomic: a writer may already have the section
  // mapped and must never see a half-written field.
  auto* words = reinterpret_cast<std::uint64_t*>(memory->data());
  for (std::size_t i = 0; i < kHeaderSize / sizeof(std::uint64_t); ++i) {
    shared(words[i]).store(0, std::memory_order_relaxed);
  }
  shared(h.version).store(kVersion, std::memory_order_relaxed);
  shared(h.section_size).store(kSectionSize, std::memory_order_relaxed);
  shared(h.last_key_pos).store(kNoKeyFrame, std::memory_order_relaxed);
  shared(h.magic).store(kMagic, std::memory_order_release);
  return VcamSection(std::move(*memory), true);
}

}  // namespace velkrin::camera_module
