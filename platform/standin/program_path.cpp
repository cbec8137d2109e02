/*
 * Reads the /proc/self/exe link for the running program's path; an error or an empty result gives
 * nullopt.
 */
#include "platform/program_path.h"

#include <system_error>

namespace velkrin::platform {

std::optional<std::filesystem::path> program_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

std::string_view program_file_suffix() { return ""; }

}  // namespace velkrin::platform
