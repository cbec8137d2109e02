#pragma once
// A fresh folder of the program's own in the user's temporary folder, that
// only the current user may list, read or write (Linux: mode 0700; Windows: a
// protected access list naming the user). Its name is new and unguessable;
// what the program puts in it inherits that protection. Any thread.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace velkrin::platform {

// Creates the folder "<prefix><random>" in the temporary folder; the caller
// owns it and removes it. Fails with the system's error.
std::expected<std::filesystem::path, std::error_code> create_private_temp_folder(std::string_view prefix);

}  // namespace velkrin::platform
