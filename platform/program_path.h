#pragma once
// The running program's own file.
#include <filesystem>
#include <optional>
#include <string_view>

namespace velkrin::platform {

// The full path of the running program's executable; nullopt when the system
// cannot tell it. Any thread.
std::optional<std::filesystem::path> program_path();

// How the names of this system's program files end: ".exe" on Windows,
// nothing on Linux. Any thread.
std::string_view program_file_suffix();

}  // namespace velkrin::platform
