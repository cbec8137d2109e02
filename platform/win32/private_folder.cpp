// A folder whose protected access list names the current user alone, with a
// random name; a name that is taken is tried again with another.
#include "platform/private_folder.h"

#include <windows.h>

#include <random>
#include <string>
#include <vector>

#include "platform/folders.h"
#include "platform/win32/error.h"
#include "platform/win32/security.h"
#include "platform/win32/text.h"

namespace velkrin::platform {

std::expected<std::filesystem::path, std::error_code> create_private_temp_folder(std::string_view prefix) {
  const auto temp = known_folder(KnownFolder::temp);
  if (!temp) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  auto sid = win32::current_user_sid();
  if (!sid) return std::unexpected(win32::os_error(sid.error()));
  auto sd = win32::owner_only_descriptor(sid->data());
  if (!sd) return std::unexpected(win32::os_error(sd.error()));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, *sd, FALSE};
  static constexpr char kDigits[] = "0123456789abcdef";
  // Starting from the "taken" code lets the loop make its first pass. Success or a different error
  // ends it, and sixteen taken names in a row leave ERROR_ALREADY_EXISTS for the caller.
  DWORD code = ERROR_ALREADY_EXISTS;
  std::filesystem::path made;
  std::random_device random;
  for (int attempt = 0; attempt < 16 && code == ERROR_ALREADY_EXISTS; ++attempt) {
    std::string name(prefix);
    for (int i = 0; i < 4; ++i) {
      const auto r = random();
      // The low 16 bits of a draw give four digits, lowest first: 0x1a2b appends "b2a1". Four
      // draws make 16 digits.
      for (int shift = 0; shift < 16; shift += 4) name += kDigits[(r >> shift) & 15];
    }
    made = *temp / win32::to_utf16(name);
    // The access list is set as the folder is created, so it never exists with inherited rights.
    // The error is read here, before LocalFree can change it.
    code = CreateDirectoryW(made.c_str(), &attributes) ? ERROR_SUCCESS : GetLastError();
  }
  LocalFree(*sd);
  if (code != ERROR_SUCCESS) return std::unexpected(win32::os_error(code));
  return made;
}

}  // namespace velkrin::platform
