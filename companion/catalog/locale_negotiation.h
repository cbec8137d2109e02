#pragma once
// Choosing the user-interface locale: the saved language wins when it matches
// a shipped locale, then the system's preferred languages in order, then
// English. Tags are matched tolerantly (case, "_" for "-", regions, old codes,
// Chinese scripts); the pseudo-locales are always reachable.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkrin::companion {

// The codes of the locales manifest in its order; ["en"] when the manifest has
// no usable "locales" array. Entries without a string "code" are skipped.
std::vector<std::string> available_locales(std::string_view manifest_json);
// The same for the built-in manifest.
std::vector<std::string> available_locales();

// The locale code to load. saved is the language stored by the user (none:
// follow the system); preferred is the system's list, most preferred first.
std::string negotiate_locale(std::optional<std::string_view> saved, std::span<const std::string> preferred);
std::string negotiate_locale(std::optional<std::string_view> saved, std::span<const std::string> preferred,
                             std::span<const std::string> available);

// The available code (or pseudo-locale) that the tag stands for, if any.
std::optional<std::string> match_locale(std::string_view tag, std::span<const std::string> available);

// The first available code equal to tag ignoring ASCII case, as spelled in
// available.
std::optional<std::string> find_locale(std::string_view tag, std::span<const std::string> available);

// True when any of the (lower-case) subtags names a region that writes
// Chinese in traditional characters.
bool zh_traditional_region(std::span<const std::string_view> subtags);

// An entry's "code" member when it is a string.
std::optional<std::string> locale_code_from_entry(const nlohmann::json& entry);

}  // namespace velkrin::companion
