#pragma once
// stream-settings.json: the user's camera and mirror switches, the virtual
// camera switch, the audio output and the mirror window's pin. A missing,
// broken or doubtful file gives the defaults; saving writes the whole record.
#include <optional>
#include <string>
#include <string_view>

#include "app/state/stream_state.h"

namespace velkrin::app {

// One JSON object with any of the six keys (others are skipped). A key given
// twice, a value of the wrong type, broken JSON or anything after the object
// is a failure (nullopt): the caller uses the defaults.
std::optional<StreamPrefs> load_stream_prefs(std::string_view text);

// The file's text: two-space indentation, the keys in their fixed order.
std::string stream_prefs_text(const StreamPrefs& prefs);

// Writes the preferences held in the state to the path held there; nothing
// without a path. Failures are ignored: the preferences stay in effect for
// this run. Any thread.
void save_stream_prefs(StreamState& state);

// Reads the file at the state's path into the state (defaults on any failure:
// companion::read_settings_file).
void load_stream_prefs_into(StreamState& state);

}  // namespace velkrin::app
