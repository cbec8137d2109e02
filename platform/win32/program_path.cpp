#include "platform/program_path.h"

#include <windows.h>

#include <string>

namespace velkrin::platform {

std::optional<std::filesystem::path> program_path() {
  // The path may be longer than MAX_PATH; a full buffer means it was cut.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

std::string_view program_file_suffix() { return ".exe"; }

}  // namespace velkrin::platform
