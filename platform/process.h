#pragma once
// The running process as the system sees it.
#include <cstdint>

namespace velkrin::platform {

// The system's number for this process, unique among running processes
// (not over time). Any thread; cannot fail.
std::uint64_t current_process_id();

}  // namespace velkrin::platform
