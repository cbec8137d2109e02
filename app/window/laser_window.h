#pragma once
// The laser pointer: a transparent, click-through, topmost overlay over the
// primary monitor whose page draws the dot where the phone points. Built on
// the first visible request, afterwards only shown and hidden.
#include <string>

#include "platform/window_shell.h"

namespace velkrin::app {

inline constexpr std::string_view kLaserLabel = "laser";
inline constexpr std::string_view kLaserEvent = "velkrin://laser";

// The event's payload: {"x":…,"y":…,"visible":…}, a coordinate that is not
// finite written as null.
std::string laser_payload(float x, float y, bool visible);

// Main thread only; failures are dropped.
void show_laser(const platform::AppHandle& app, float x, float y, bool visible);

}  // namespace velkrin::app
