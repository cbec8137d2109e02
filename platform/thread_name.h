#pragma once
// Naming threads, so that debuggers, crash reports and the system's process
// tools show which of the program's threads is which.
#include <string_view>

namespace velkrin::platform {

// Names the calling thread. A name longer than the system keeps is cut (15
// bytes on Linux). Failures are ignored: a thread without a name still runs.
// Any thread, for itself only.
void set_current_thread_name(std::string_view name);

}  // namespace velkrin::platform
