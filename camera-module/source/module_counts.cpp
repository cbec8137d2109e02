/*
 * Keeps one pair of counts for the module and derives the unload answer from them.
 */
#include "camera-module/source/module_counts.h"

namespace velkrin::camera_module {

ModuleCounts& module_counts() {
  // Built on first use, so even objects created during static initialization find it.
  static ModuleCounts counts;
  return counts;
}

platform::media::Hresult dll_can_unload_now() {
  const auto& c = module_counts();
  return c.live_objects.load() == 0 && c.server_locks.load() == 0 ? platform::media::hr::ok
                                                                   : platform::media::hr::s_false;
}

}  // namespace velkrin::camera_module
