#pragma once
// A descriptor the stand-in opened by other means (openat2), handed to the
// file facility so callers get an ordinary File; and the canonical path of
// what a path leads to, shared by the file and safety facilities.
#include <expected>
#include <filesystem>
#include <system_error>

#include "platform/file.h"

namespace velkrin::platform::standin {

// Takes ownership of fd (open, not -1); the File closes it.
File adopt_descriptor(int fd);

// The absolute path of what path leads to, every link followed; the error
// when it does not exist or cannot be reached.
std::expected<std::filesystem::path, std::error_code> canonical_of(const std::filesystem::path& path);

}  // namespace velkrin::platform::standin
