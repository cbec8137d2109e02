#pragma once
// The phones already greeted on this PC (greeted.json in the configuration
// folder), so that the first-connection greeting is shown once per phone.
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

namespace velkrin::companion {

using Greeted = std::set<std::string, std::less<>>;  // device id texts, byte order

// nullopt when the text is broken.
std::optional<Greeted> greeted_from_json(std::string_view text);

// A missing or broken file gives the empty set (read_settings_file). Never
// fails.
Greeted read_greeted(const std::filesystem::path& path);
// Adds the id; true when it was new.
bool greeted_insert(Greeted& greeted, std::string_view device_id);
// Compact, through the "json.tmp" sibling.
std::expected<void, std::error_code> write_greeted(const std::filesystem::path& path, const Greeted& greeted);

}  // namespace velkrin::companion
