#pragma once
// Where the stand-in turns the system's failure into the platform's error
// value: an errno in the generic category, which callers compare with
// std::errc. Every stand-in source maps through these and nowhere else.
#include <cerrno>
#include <system_error>

namespace velkrin::platform::standin {

inline std::error_code os_error(int err) { return {err, std::generic_category()}; }

// The error of the system call that just failed on this thread.
inline std::error_code last_os_error() { return os_error(errno); }

}  // namespace velkrin::platform::standin
