// The user's preferred user-interface languages as the system keeps them
// (the language list of the Settings app), already in "xx-YY" form.
#include "platform/system_languages.h"

#include <windows.h>

#include <algorithm>

#include "platform/win32/text.h"

namespace velkrin::platform {

std::vector<std::string> preferred_ui_languages() {
  std::vector<std::string> tags;
  ULONG count = 0;
  ULONG length = 0;
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &length) || length == 0) return tags;
  std::wstring buffer(length, L'\0');
  if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer.data(), &length)) return tags;
  // A list of strings each ended by a NUL, the whole ended by another NUL.
  std::wstring_view rest(buffer.data(), std::min<std::size_t>(length, buffer.size()));
  while (!rest.empty() && rest.front() != L'\0') {
    const std::size_t end = rest.find(L'\0');
    std::string tag = win32::to_utf8(rest.substr(0, end));
    if (!tag.empty() && std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
    if (end == std::wstring_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return tags;
}

}  // namespace velkrin::platform
