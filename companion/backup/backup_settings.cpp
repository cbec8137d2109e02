/*
 * Converts photo-backup settings between a BackupSettings value, JSON text and the settings file.
 * Reading runs from the file's text through the JSON parser and a field table into a value that
 * starts at its defaults; writing builds an ordered JSON object for the shared file writer. Both
 * directions take their enumeration words from the same two tables, so a written word can be read
 * back.
 */
#include "companion/backup/backup_settings.h"

#include <array>

#include "companion/settings/json_record.h"

namespace velkrin::companion {

JsonResult json_read(const JsonNode& n, BackupLayout& out);
JsonResult json_read(const JsonNode& n, BackupNaming& out);

namespace {

constexpr std::array<std::pair<std::string_view, BackupLayout>, 2> kLayouts{{
    {"year_month", BackupLayout::year_month},
    {"year_date", BackupLayout::year_date},
}};
constexpr std::array<std::pair<std::string_view, BackupNaming>, 2> kNamings{{
    {"original", BackupNaming::original},
    {"date", BackupNaming::date},
}};

// The false flag makes a key optional: a member whose key is absent keeps the value it had before
// reading.
constexpr JsonField<BackupSettings> kBackupSettingsFields[] = {
    {"enabled", false, &json_member<&BackupSettings::enabled>},
    {"folder", false, &json_member<&BackupSettings::folder>},
    {"layout", false, &json_member<&BackupSettings::layout>},
    {"naming", false, &json_member<&BackupSettings::naming>},
    {"sidecars", false, &json_member<&BackupSettings::sidecars>},
};

template <class E, std::size_t N>
std::optional<E> find_word(const std::array<std::pair<std::string_view, E>, N>& words, std::string_view word) {
  for (const auto& [w, value] : words) {
    if (w == word) return value;
  }
  return std::nullopt;
}

template <class E, std::size_t N>
std::string_view word_of(const std::array<std::pair<std::string_view, E>, N>& words, E value) {
  for (const auto& [w, v] : words) {
    if (v == value) return w;
  }
  // Reached only for a value outside the table, such as a cast integer. The first row then stands
  // in, because an unknown word would make the whole file unreadable later.
  return words[0].first;
}

}  // namespace

JsonResult json_read(const JsonNode& n, BackupLayout& out) { return json_read_enum<BackupLayout>(n, kLayouts, out); }
JsonResult json_read(const JsonNode& n, BackupNaming& out) { return json_read_enum<BackupNaming>(n, kNamings, out); }

std::string_view backup_layout_word(BackupLayout layout) { return word_of(kLayouts, layout); }
std::string_view backup_naming_word(BackupNaming naming) { return word_of(kNamings, naming); }
std::optional<BackupLayout> parse_backup_layout(std::string_view word) { return find_word(kLayouts, word); }
std::optional<BackupNaming> parse_backup_naming(std::string_view word) { return find_word(kNamings, word); }

std::optional<BackupSettings> backup_settings_from_json(std::string_view text) {
  const auto root = parse_json(text);
  if (!root) return std::nullopt;
  // Starts from the member defaults, so {"sidecars": true} changes that one flag. If a field
  // fails, s is dropped whole and no half-read settings get out.
  BackupSettings s;
  if (!json_read_record<BackupSettings>(*root, kBackupSettingsFields, s)) return std::nullopt;
  return s;
}

OrderedJson backup_settings_to_json(const BackupSettings& s) {
  OrderedJson root = OrderedJson::object();
  root["enabled"] = s.enabled;
  // An unset folder becomes an explicit null, while an empty string stays an empty string.
  root["folder"] = s.folder ? OrderedJson(*s.folder) : OrderedJson(nullptr);
  root["layout"] = backup_layout_word(s.layout);
  root["naming"] = backup_naming_word(s.naming);
  root["sidecars"] = s.sidecars;
  return root;
}

BackupSettings read_backup_settings(const std::filesystem::path& path) {
  return read_settings_file<BackupSettings>(path, backup_settings_from_json);
}

std::expected<void, std::error_code> write_backup_settings(const std::filesystem::path& path,
                                                           const BackupSettings& settings) {
  return save_json_file(path, backup_settings_to_json(settings), JsonLayout::pretty, SaveMethod::json_tmp_sibling);
}

}  // namespace velkrin::companion
