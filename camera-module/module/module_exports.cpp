// The camera module's library entry points that need no system types. The
// COM class object and registration exports sit beside these in the Windows
// build.
#include <cstdint>

#include "camera-module/source/module_counts.h"

extern "C" std::int32_t DllCanUnloadNow() {
  return velkrin::camera_module::dll_can_unload_now();
}
