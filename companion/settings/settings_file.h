#pragma once
// Reading and saving the program's small JSON settings and state files.
//
// Reading is lenient: a file that is missing, unreadable or broken gives the
// caller nothing and the caller uses its defaults; a broken one is set aside
// and reported (damaged_settings.h), an unreadable one logged. Saving builds the whole
// text in memory and replaces the file whole, so a reader never sees half of
// it and a failed save leaves the previous file as it was.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "companion/settings/damaged_settings.h"
#include "companion/settings/json_node.h"
#include "platform/path_text.h"

namespace velkrin::companion {

// Object keys keep the order in which the writer adds them.
using OrderedJson = nlohmann::ordered_json;

enum class JsonLayout {
  pretty,   // two-space indent, one member or element per line, ": " after keys
  compact,  // no white space at all
};

enum class SaveMethod {
  json_tmp_sibling,  // "x.json" through "x.json.tmp", renamed without a flush
  tmp_sibling,       // "x.json" through "x.tmp", renamed without a flush
  atomic,            // "x.json" through "x.tmp", flushed to disk before the rename
  in_place,          // truncated and written directly
};

// The text of a JSON value in the given layout, UTF-8, no line break at the
// end. A text (a name or path) that is not valid UTF-8 cannot be written and
// gives illegal_byte_sequence.
std::expected<std::string, std::error_code> dump_json(const OrderedJson& value, JsonLayout layout);

// The temporary sibling a save method writes first (none for in_place).
std::filesystem::path save_sibling(const std::filesystem::path& target, SaveMethod method);

// Creates the target's folder with its parents, then writes text by method.
std::expected<void, std::error_code> save_text_file(const std::filesystem::path& target, std::string_view text,
                                                     SaveMethod method);

// dump_json then save_text_file.
std::expected<void, std::error_code> save_json_file(const std::filesystem::path& target, const OrderedJson& value,
                                                    JsonLayout layout, SaveMethod method);

// Reads a whole file as text; the error is the operating system's.
std::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path);

// The text of a settings file: nullopt when it is missing (silently) or
// cannot be read (logged; the file stays where it is).
std::optional<std::string> read_settings_text(const std::filesystem::path& path);

// Reads a settings file through parse (text -> std::optional<T>, nullopt for
// a text it cannot use): T{} when the file is missing or unreadable
// (read_settings_text); a text that parse refuses is set aside as damaged
// (set_damaged_settings_aside) and gives T{}.
template <class T, class Parse>
T read_settings_file(const std::filesystem::path& path, Parse&& parse) {
  auto text = read_settings_text(path);
  if (!text) return T{};
  if (auto parsed = parse(std::string_view(*text))) return T(std::move(*parsed));
  set_damaged_settings_aside(path, "not a settings file this program can read");
  return T{};
}

// Reads and parses a settings file: nullopt when it is missing, cannot be
// read or is not one well-formed JSON value (then it is set aside as
// damaged, as read_settings_file does).
std::optional<JsonNode> read_json_file(const std::filesystem::path& path);

// A byte array as JSON numbers (identifiers and hashes are written so).
template <class Bytes>
OrderedJson json_byte_array(const Bytes& bytes) {
  OrderedJson a = OrderedJson::array();
  for (auto b : bytes) a.push_back(static_cast<unsigned>(b));
  return a;
}

// A path as its text (a save fails when that is not valid UTF-8).
inline OrderedJson json_path(const std::filesystem::path& p) { return platform::path_utf8(p); }

}  // namespace velkrin::companion
