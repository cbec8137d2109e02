#pragma once
// What tests need to know of who may open a file or folder.
#include <filesystem>
#include <optional>

namespace velkrin::platform::testing {

// Whether only the current user may open path (mode without group or other
// bits); nullopt where the test cannot tell (the Windows build, whose access
// lists the system tests of its own), or when path cannot be looked at.
// Any thread.
std::optional<bool> is_owner_only(const std::filesystem::path& path);

}  // namespace velkrin::platform::testing
