#pragma once
// The running process as the system sees it: its number, the arguments it
// was started with and its environment, as UTF-8 text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkrin::platform {

// The system's number for this process, unique among running processes
// (not over time). Any thread; cannot fail.
std::uint64_t current_process_id();

// The arguments the process was started with, the program first, each as
// UTF-8 text. argc and argv are main's: Linux hands them over as they are
// (bytes in no set encoding); Windows reads its wide command line instead,
// since main's copies are in the ANSI code page and lose what it cannot
// spell. Main thread, at start.
std::vector<std::string> program_arguments(int argc, char** argv);

// The value of an environment variable as UTF-8 text (Linux: its bytes);
// nullopt when unset. Any thread, but not beside a change to the
// environment.
std::optional<std::string> environment_variable(std::string_view name);

}  // namespace velkrin::platform
