#pragma once
// Linux stand-in of preferred_ui_languages: the POSIX locale variables.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velkrin::platform::standin {

// Looks up one environment variable; returns nullptr when it is unset.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// The languages named by LANGUAGE (a ":"-separated list, most preferred
// first), then by the first set of LC_ALL, LC_MESSAGES and LANG. Each value
// loses its ".codeset" and "@modifier" and has "_" turned into "-"
// ("de_AT.UTF-8@euro" -> "de-AT"); "C", "POSIX" and empty values are skipped,
// and a tag already listed is not repeated.
std::vector<std::string> languages_from_environment(const EnvironmentLookup& getenv);

// "de_AT.UTF-8@euro" -> "de-AT"; empty for "C", "POSIX" or "".
std::string language_tag_from_locale_name(std::string_view name);

}  // namespace velkrin::platform::standin
