#pragma once
// Preparing the main window before anything shows it: no Mica backdrop
// below Windows build 22000, and a size and position that fit the screen it
// is on (at least its minimum, at most the work area, centred in it).
#include <cstdint>
#include <optional>

#include "platform/window_shell.h"

namespace velkrin::app {

// The outer size and position for a window on a monitor, in physical
// pixels: kept when it fits inside a 12-logical-pixel margin, shrunk to the
// margin when not, never below the 720 x 520 minimum content size plus the
// frame, never beyond the work area; centred. Pure.
struct WindowFit {
  platform::Size outer;
  platform::Position position;
  bool resized = false;  // outer differs from the current outer size
  platform::Size inner;  // the inner size that gives outer
};
WindowFit fit_window(const platform::MonitorInfo& monitor, platform::Size outer, platform::Size inner);

// Fits the window to its monitor's work area; when its monitor or a size
// cannot be had it keeps its size and position. Failures of the window
// operations are ignored. Main thread.
void fit_main_window(const platform::AppHandle& app, std::string_view label);

// Set-up's step for the window "main" (nothing when it does not exist):
// logs "window effects" (os_build, mica), clears the backdrop below build
// 22000, then fit_main_window. build: the Windows build number. Main thread.
void prepare_main_window(const platform::AppHandle& app, std::uint32_t build);

}  // namespace velkrin::app
