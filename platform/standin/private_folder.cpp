// mkdtemp makes the folder with mode 0700 and a name nobody chose before.
#include "platform/private_folder.h"

#include <stdlib.h>

#include <string>

#include "platform/folders.h"
#include "platform/standin/os_error.h"

namespace velkrin::platform {

std::expected<std::filesystem::path, std::error_code> create_private_temp_folder(std::string_view prefix) {
  const auto temp = known_folder(KnownFolder::temp);
  if (!temp) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  std::string templ = (*temp / (std::string(prefix) + "XXXXXX")).native();
  if (::mkdtemp(templ.data()) == nullptr) return std::unexpected(standin::last_os_error());
  return std::filesystem::path(templ);
}

}  // namespace velkrin::platform
