#pragma once
// Paths as UTF-8 text, the program's one text encoding. Linux names are
// bytes in no set encoding; Windows names are UTF-16 that may hold an
// unpaired surrogate. These are the only conversions between the two forms.
#include <filesystem>
#include <string>
#include <string_view>

namespace velkrin::platform {

// The path as the system spells it, in UTF-8 bytes that are not checked: on
// Linux the name's own bytes (which may not be UTF-8); on Windows an unpaired
// surrogate becomes its three-byte form, which no UTF-8 reader accepts. So a
// caller that checks the result as UTF-8 refuses what the system could not
// spell in Unicode, and a lossy reading gives U+FFFD for it. Any thread.
std::string path_utf8(const std::filesystem::path& path);

// The path that UTF-8 text names. Any thread.
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace velkrin::platform
