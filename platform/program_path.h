#pragma once
// The running program's own file.
#include <filesystem>
#include <optional>

namespace velkrin::platform {

// The full path of the running program's executable; nullopt when the system
// cannot tell it. Any thread.
std::optional<std::filesystem::path> program_path();

}  // namespace velkrin::platform
