#pragma once
// Choosing a free name for a new file in a PC folder.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace velkrin::companion {

// Claims a free name in folder for name and returns its path: the name
// itself, else "stem (n).ext" for n = 1..9999, else "stem (<process id>).ext".
// The chosen file is created empty and exclusively (a link or file already
// there is never taken), so two writers can never be handed the same name;
// the caller then writes or renames over it. Fails with file_exists when every
// candidate is taken, or with the error that stopped the creation (a missing
// folder, for one). Blocking; any thread.
std::expected<std::filesystem::path, std::error_code> unique_path(const std::filesystem::path& folder,
                                                                  std::string_view name);

}  // namespace velkrin::companion
