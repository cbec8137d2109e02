#include "platform/process.h"

#include <stdlib.h>
#include <unistd.h>

namespace velkrin::platform {

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

std::vector<std::string> program_arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::optional<std::string> environment_variable(std::string_view name) {
  const char* value = ::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace velkrin::platform
