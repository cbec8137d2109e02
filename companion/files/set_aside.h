#pragma once
// Moving a damaged file out of the way under a name of its own: the next
// save does not meet it, and the user can still look at it.
#include <expected>
#include <filesystem>
#include <functional>
#include <system_error>

#include "platform/file.h"

namespace velkrin::companion {

// Gives the n-th name to try (n from 0).
using AsideName = std::function<auto(unsigned n)->std::filesystem::path>;

// "<name>.bad", then "<name>.bad.1", "<name>.bad.2" ... beside file.
std::filesystem::path bad_sibling(const std::filesystem::path& file, unsigned n);

// Moves file to the first of name(0) ... name(tries - 1) that nothing has (a
// dangling link holds its name too), never replacing what is there: the name
// it took. file_exists when every name was taken; otherwise the system's
// error (no_such_file_or_directory when file is gone). Where the file system
// cannot rename without replacing, the name is first claimed with an empty
// file. Blocking; any thread.
std::expected<std::filesystem::path, std::error_code> set_aside(const std::filesystem::path& file,
                                                                const AsideName& name, unsigned tries,
                                                                platform::FileSystem& files = platform::real_file_system());

}  // namespace velkrin::companion
