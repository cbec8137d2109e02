#pragma once
// The operating system's preferred user-interface languages.
#include <string>
#include <vector>

namespace velkrin::platform {

// Language tags the user prefers for user interfaces, most preferred first,
// written with "-" between subtags ("de-DE", "pt-BR"). Any thread may call it.
// It never fails: a system that names no language gives an empty list.
std::vector<std::string> preferred_ui_languages();

}  // namespace velkrin::platform
