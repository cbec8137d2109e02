#pragma once
// The Linux stand-in's desktop: a table of windows that tests fill. While a
// table is set it replaces the VELKRIN_TEST_DESKTOP file. Process-wide; any
// thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"

namespace velkrin::platform::testing {

struct DesktopWindow {
  WindowHandle handle = 0;
  std::uint32_t pid = 0;
  std::string exe;  // full image path; empty: the process cannot be queried
  std::string class_name;
  std::string title;
  bool minimized = false;
};

struct DesktopTable {
  std::vector<DesktopWindow> windows;
  WindowHandle foreground = 0;
  bool refuse_focus = false;  // bring_to_front fails
  bool steal_focus = false;   // bring_to_front succeeds, then another window (0) is in front
};

// Replaces the table (nothing: back to the file or no windows).
void set_desktop(std::optional<DesktopTable> table);
// The table as it now is (after restores and switches).
std::optional<DesktopTable> desktop();

}  // namespace velkrin::platform::testing
