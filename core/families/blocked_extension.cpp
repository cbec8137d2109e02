/*
 * Decides from the text alone, without touching the file, by cutting the name down to its last
 * component and comparing what follows the last dot.
 */
#include "core/families/blocked_extension.h"

#include <algorithm>
#include <string>

namespace velkrin::families {

bool is_blocked_extension(std::string_view name_or_path) {
  std::string_view name = name_or_path;
  if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  // Lowered in a copy because the comparison is exact and the list is lower case.
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return std::find(kBlockedExtensions.begin(), kBlockedExtensions.end(), ext) != kBlockedExtensions.end();
}

}  // namespace velkrin::families
