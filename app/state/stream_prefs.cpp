/*
 * Converts the stream preferences between their struct and JSON text, and moves them between the
 * shared state and its settings file. Loading goes through the field table, saving through a
 * hand-written list of the same keys. The state's path has to be set before either direction can
 * reach a file.
 */
#include "app/state/stream_prefs.h"

#include "companion/settings/json_record.h"
#include "companion/settings/settings_file.h"

namespace velkrin::app {

namespace {

using companion::JsonField;
using companion::json_member;

// Has to match the keys in stream_prefs_text: one written there but absent here would be skipped
// on loading.
constexpr JsonField<StreamPrefs> kStreamPrefsFields[] = {
    {"camera", false, &json_member<&StreamPrefs::camera>},
    {"mirror", false, &json_member<&StreamPrefs::mirror>},
    {"virtual_camera", false, &json_member<&StreamPrefs::virtual_camera>},
    {"audio_output", false, &json_member<&StreamPrefs::audio_output>},
    {"play_audio", false, &json_member<&StreamPrefs::play_audio>},
    {"mirror_on_top", false, &json_member<&StreamPrefs::mirror_on_top>},
};

}  // namespace

std::optional<StreamPrefs> load_stream_prefs(std::string_view text) {
  const auto root = companion::parse_json(text);
  if (!root || !root->is(companion::JsonNode::Kind::object)) return std::nullopt;
  StreamPrefs prefs;
  // A failed read drops the whole record, including fields already filled in.
  if (!companion::json_read_record<StreamPrefs>(*root, kStreamPrefsFields, prefs)) return std::nullopt;
  return prefs;
}

std::string stream_prefs_text(const StreamPrefs& p) {
  companion::OrderedJson j = companion::OrderedJson::object();
  j["camera"] = p.camera;
  j["mirror"] = p.mirror;
  j["virtual_camera"] = p.virtual_camera;
  // No value is written as null, which keeps it distinct from a string.
  j["audio_output"] = p.audio_output ? companion::OrderedJson(*p.audio_output) : companion::OrderedJson(nullptr);
  j["play_audio"] = p.play_audio;
  j["mirror_on_top"] = p.mirror_on_top;
  return companion::dump_json(j, companion::JsonLayout::pretty).value_or("{}");
}

void save_stream_prefs(StreamState& state) {
  const auto path = state.prefs_path.get();
  if (path.empty()) return;
  (void)companion::save_text_file(path, stream_prefs_text(state.stream_prefs.get()),
                                  companion::SaveMethod::in_place);
}

void load_stream_prefs_into(StreamState& state) {
  const auto path = state.prefs_path.get();
  StreamPrefs prefs;
  if (!path.empty()) prefs = companion::read_settings_file<StreamPrefs>(path, load_stream_prefs);
  // Runs without a path too, and then puts the defaults in place of what the state held.
  state.stream_prefs.set(prefs);
}

}  // namespace velkrin::app
