/*
 * Turns the capture settings into JSON and back. Reading goes from the text through parse_json and
 * a field table into the struct; the destination has its own json_read because the fields it needs
 * depend on its mode. Writing fills an ordered object, so the order of the assignments is the
 * order in the file.
 */
#include "companion/settings/capture_settings.h"

#include <array>

#include "companion/settings/json_record.h"

namespace velkrin::companion {

// Declared ahead of the field table, whose destination entry needs a json_read for this type.
JsonResult json_read(const JsonNode& n, CaptureDestination& out);

namespace {

constexpr std::array<std::pair<std::string_view, DestinationMode>, 2> kModes{{
    {"insert", DestinationMode::insert},
    {"folder", DestinationMode::folder},
}};

JsonResult read_mode(const JsonNode& n, DestinationMode& out) {
  // Only a plain string may name a mode, so {"insert": null} fails here.
  if (!n.is(JsonNode::Kind::string)) return json_fail("expected a mode");
  return json_read_enum<DestinationMode>(n, kModes, out);
}

// No field is required: a file with just "printing" leaves the others at their defaults.
constexpr JsonField<CaptureSettings> kCaptureSettingsFields[] = {
    {"hotkey", false, &json_member<&CaptureSettings::hotkey>},
    {"destination", false, &json_member<&CaptureSettings::destination>},
    {"original_photos", false, &json_member<&CaptureSettings::original_photos>},
    {"printing", false, &json_member<&CaptureSettings::printing>},
};

}  // namespace

// Tagged by "mode"; "path" belongs to the folder mode and is ignored beside insert.
JsonResult json_read(const JsonNode& n, CaptureDestination& out) {
  // The first pass only notes where the two values are. The keys may thus come in either order,
  // and the path is not parsed until the mode is known.
  const JsonNode* mode = nullptr;
  const JsonNode* path = nullptr;
  if (n.is(JsonNode::Kind::object)) {
    for (const auto& [key, value] : n.members) {
      const JsonNode** slot = key == "mode" ? &mode : key == "path" ? &path : nullptr;
      if (slot == nullptr) continue;
      // Checked before the mode is known, so a second "path" fails even beside insert.
      if (*slot != nullptr) return json_fail("duplicate field " + key);
      *slot = &value;
    }
  } else if (n.is(JsonNode::Kind::array)) {
    if (!n.items.empty()) mode = &n.items[0];
    if (n.items.size() > 1) path = &n.items[1];
    if (n.items.size() > 2) return json_fail("too many values");
  } else {
    return json_fail("expected an object");
  }
  // Both {} and [] end here.
  if (mode == nullptr) return json_fail("missing field mode");
  // Filled apart from out, so a failure further down leaves the caller's value untouched.
  CaptureDestination d;
  if (auto r = read_mode(*mode, d.mode); !r) return r;
  if (d.mode == DestinationMode::folder) {
    if (path == nullptr) return json_fail("missing field path");
    if (auto r = json_read(*path, d.folder); !r) return r;
  } else if (n.is(JsonNode::Kind::array) && path != nullptr) {
    // ["insert", "/x"] is refused, while {"mode": "insert", "path": "/x"} passes with its path
    // unread.
    return json_fail("too many values");
  }
  out = std::move(d);
  return {};
}

std::string_view destination_mode_word(DestinationMode mode) {
  return mode == DestinationMode::folder ? "folder" : "insert";
}

std::optional<CaptureSettings> capture_settings_from_json(std::string_view text) {
  const auto root = parse_json(text);
  if (!root) return std::nullopt;
  CaptureSettings s;
  if (!json_read_record<CaptureSettings>(*root, kCaptureSettingsFields, s)) return std::nullopt;
  return s;
}

OrderedJson capture_settings_to_json(const CaptureSettings& s) {
  OrderedJson destination = OrderedJson::object();
  destination["mode"] = destination_mode_word(s.destination.mode);
  // A folder still held in memory beside insert is not written, so it is lost at the next load.
  if (s.destination.mode == DestinationMode::folder) destination["path"] = json_path(s.destination.folder);
  OrderedJson root = OrderedJson::object();
  root["hotkey"] = s.hotkey;
  root["destination"] = std::move(destination);
  root["original_photos"] = s.original_photos;
  root["printing"] = s.printing;
  return root;
}

CaptureSettings read_capture_settings(const std::filesystem::path& path) {
  return read_settings_file<CaptureSettings>(path, capture_settings_from_json);
}

std::expected<void, std::error_code> write_capture_settings(const std::filesystem::path& path,
                                                            const CaptureSettings& settings) {
  return save_json_file(path, capture_settings_to_json(settings), JsonLayout::pretty, SaveMethod::tmp_sibling);
}

}  // namespace velkrin::companion
