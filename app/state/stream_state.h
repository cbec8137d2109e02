#pragma once
// The stream and camera preferences and the virtual camera's state, shared
// by the camera commands, host start-up and quitting. Each field behind its
// own lock.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/state/guarded.h"

namespace velkrin::app {

class VirtualCamera;  // the running virtual camera, made by its writer thread

// stream-settings.json.
struct StreamPrefs {
  bool camera = true;
  bool mirror = true;
  bool virtual_camera = true;
  std::optional<std::string> audio_output = std::string();  // none: the system's default output
  bool play_audio = false;
  bool mirror_on_top = false;
  bool operator==(const StreamPrefs&) const = default;
};

class StreamState {
 public:
  Guarded<std::optional<std::string>> vcam_error;
  Guarded<std::shared_ptr<VirtualCamera>> vcam_handle;
  Guarded<StreamPrefs> stream_prefs;
  Guarded<std::filesystem::path> prefs_path;
};

}  // namespace velkrin::app
