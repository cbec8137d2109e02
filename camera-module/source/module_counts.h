#pragma once
// The module's object and lock counts: it may be unloaded only when no
// activator, media source or media stream lives and no server lock is held.
#include <atomic>
#include <cstdint>

#include "platform/media_runtime.h"

namespace velkrin::camera_module {

struct ModuleCounts {
  std::atomic<std::int64_t> live_objects{0};
  std::atomic<std::int64_t> server_locks{0};
};

ModuleCounts& module_counts();

// Held by each counted object for its whole life.
class LiveObject {
 public:
  LiveObject() { module_counts().live_objects.fetch_add(1); }
  ~LiveObject() { module_counts().live_objects.fetch_sub(1); }
  LiveObject(const LiveObject&) = delete;
  LiveObject& operator=(const LiveObject&) = delete;
};

// s_ok when nothing lives and no lock is held, else s_false.
platform::media::Hresult dll_can_unload_now();

}  // namespace velkrin::camera_module
