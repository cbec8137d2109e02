/*
 * Turns the POSIX locale variables into language tags without repeats, most preferred first. The
 * lookup is a parameter, so the same logic runs on the real environment or on made-up values.
 */
#include "platform/standin/system_languages.h"

#include <algorithm>
#include <cstdlib>

#include "platform/system_languages.h"

namespace velkrin::platform {

namespace standin {

std::string language_tag_from_locale_name(std::string_view name) {
  // Cutting comes before the comparison, so that "C.UTF-8" is recognised as "C".
  name = name.substr(0, name.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return {};
  std::string tag(name);
  std::replace(tag.begin(), tag.end(), '_', '-');
  return tag;
}

std::vector<std::string> languages_from_environment(const EnvironmentLookup& getenv) {
  std::vector<std::string> tags;
  const auto add = [&tags](std::string_view locale_name) {
    std::string tag = language_tag_from_locale_name(locale_name);
    if (!tag.empty() && std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
  };
  if (const char* list = getenv("LANGUAGE"); list != nullptr) {
    std::string_view rest(list);
    for (;;) {
      const std::size_t colon = rest.find(':');
      // For the last entry colon is npos and substr takes all that is left. The empty entry in
      // "nb::en" is dropped by add.
      add(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenv(name);
    if (value != nullptr && *value != '\0') {
      add(value);
      break;
    }
  }
  return tags;
}

}  // namespace standin

std::vector<std::string> preferred_ui_languages() {
  return standin::languages_from_environment([](const char* name) { return std::getenv(name); });
}

}  // namespace velkrin::platform
