// The shell's known-folder table. Nothing is created: a folder the table
// names but that does not exist yet is still reported (it is the caller's to
// create), one the system does not define at all is nullopt.
#include "platform/folders.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <iterator>
#include <string>

namespace velkrin::platform {
namespace {

std::optional<std::filesystem::path> shell_folder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  // DONT_VERIFY: report the path even when the folder is missing, without
  // creating it; the path is read afresh on every call.
  const HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &raw);
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(hr) && raw != nullptr && raw[0] != L'\0') out = std::filesystem::path(raw);
  CoTaskMemFree(raw);
  return out;
}

// GetTempPath follows TMP, then TEMP, then the user's profile, as every
// program on the machine does; it always gives a path.
std::filesystem::path temp_dir() {
  wchar_t buffer[MAX_PATH + 2];
  const DWORD n = GetTempPathW(static_cast<DWORD>(std::size(buffer)), buffer);
  std::wstring text;
  if (n > 0 && n < std::size(buffer)) {
    text.assign(buffer, n);
  } else if (n >= std::size(buffer)) {
    text.resize(n);
    const DWORD m = GetTempPathW(n, text.data());
    text.resize(m < n ? m : 0);
  }
  if (text.empty()) return std::filesystem::path(L"C:\\Windows\\Temp");
  // "C:\Temp\" -> "C:\Temp"; a drive root keeps its separator.
  while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
  return std::filesystem::path(text);
}

}  // namespace

std::optional<std::filesystem::path> known_folder(KnownFolder which) {
  switch (which) {
    case KnownFolder::roaming_app_data: return shell_folder(FOLDERID_RoamingAppData);
    case KnownFolder::local_app_data: return shell_folder(FOLDERID_LocalAppData);
    case KnownFolder::documents: return shell_folder(FOLDERID_Documents);
    case KnownFolder::desktop: return shell_folder(FOLDERID_Desktop);
    case KnownFolder::downloads: return shell_folder(FOLDERID_Downloads);
    case KnownFolder::pictures: return shell_folder(FOLDERID_Pictures);
    case KnownFolder::videos: return shell_folder(FOLDERID_Videos);
    case KnownFolder::temp: return temp_dir();
    case KnownFolder::program_files: return shell_folder(FOLDERID_ProgramFiles);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> config_folder() {
  auto base = known_folder(KnownFolder::roaming_app_data);
  if (!base) return std::nullopt;
  return *base / std::filesystem::path(std::string(kAppIdentifier));
}

std::optional<std::filesystem::path> private_temp_folder() {
  // The user's own temporary folder (under the profile), not a shared one.
  return temp_dir() / "Velkrin";
}

std::expected<std::filesystem::path, FolderError> data_folder() {
  if (auto c = config_folder()) return *c;
  return *private_temp_folder();
}

}  // namespace velkrin::platform
