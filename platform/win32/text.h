#pragma once
// UTF-8 (our strings and paths' narrow form) to and from UTF-16 (the
// system's). Invalid input turns into U+FFFD rather than failing.
#include <string>
#include <string_view>

namespace velkrin::platform::win32 {

std::wstring to_utf16(std::string_view utf8);
std::string to_utf8(std::wstring_view utf16);

}  // namespace velkrin::platform::win32
