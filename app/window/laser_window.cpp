#include "app/window/laser_window.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace velkrin::app {

std::string laser_payload(float x, float y, bool visible) {
  nlohmann::ordered_json out;
  out["x"] = std::isfinite(x) ? nlohmann::ordered_json(static_cast<double>(x)) : nlohmann::ordered_json();
  out["y"] = std::isfinite(y) ? nlohmann::ordered_json(static_cast<double>(y)) : nlohmann::ordered_json();
  out["visible"] = visible;
  return out.dump();
}

void show_laser(const platform::AppHandle& app, float x, float y, bool visible) {
  auto& rt = app.runtime();
  if (!rt.has_window(kLaserLabel)) {
    if (!visible) return;  // nothing to hide
    platform::WindowConfig w;
    w.label = std::string(kLaserLabel);
    w.page = "laser.html";
    w.title = "Velkrin laser";
    w.visible = false;
    w.transparent = true;
    w.decorations = false;
    w.shadow = false;
    w.resizable = false;
    w.maximizable = false;
    w.minimizable = false;
    w.focus = false;
    w.always_on_top = true;
    w.skip_taskbar = true;
    w.file_drop = false;
    if (!rt.create_window(std::move(w))) return;  // tried again with the next visible request
    // Over the whole primary monitor, where the phone's fractions point;
    // the system's place when no monitor can be told. Set once: a failure
    // here is not tried again.
    if (const auto monitor = rt.primary_monitor(); monitor && *monitor) {
      (void)rt.set_outer_position(kLaserLabel, (*monitor)->position);
      (void)rt.set_inner_size(kLaserLabel, (*monitor)->size);
    }
    (void)rt.set_ignore_cursor_events(kLaserLabel, true);
  }
  (void)rt.emit_to(kLaserLabel, kLaserEvent, laser_payload(x, y, visible));
  if (visible) (void)rt.show_window(kLaserLabel);
  else (void)rt.hide_window(kLaserLabel);
}

}  // namespace velkrin::app
