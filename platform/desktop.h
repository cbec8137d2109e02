#pragma once
// The desktop's top-level windows as a capture sees them: which window is in
// front, which program and window class it belongs to, and bringing one back
// to the front before a paste.
//
// On Windows these are the system's windows. The Linux stand-in has no
// windows of its own: it answers from a table that tests drive
// (platform/testing/desktop_table.h), or, in a test run of the program, from
// the JSON file named by VELKRIN_TEST_DESKTOP, read again at every call:
//   {"foreground": 7, "refuse_focus": false, "steal_focus": false,
//    "windows": [{"handle": 7, "pid": 4100, "exe": "C:\\...\\WINWORD.EXE",
//                 "class": "OpusApp", "title": "Doc1", "minimized": false}]}
// Without a table the stand-in has no windows at all.
//
// Every call may be made from any thread; none blocks for long.
#include <cstdint>
#include <optional>
#include <string>

namespace velkrin::platform {

// An opaque window handle; 0 is no window.
using WindowHandle = std::uint64_t;

struct WindowFacts {
  std::uint32_t process_id = 0;  // 0 when the owner cannot be told
  // The full path of the owner's program image (UTF-8, invalid units
  // replaced); empty when the process cannot be queried.
  std::string image_path;
  std::string class_name;  // at most 256 UTF-16 units' worth
  std::string title;       // at most 256 UTF-16 units' worth
};

// The window in front; 0 when there is none.
WindowHandle foreground_window();
// What is known of a window; nothing for 0 or a window that no longer exists.
std::optional<WindowFacts> window_facts(WindowHandle window);
// Whether the handle still names a window.
bool is_window(WindowHandle window);
// Restores the window when it is minimized; nothing otherwise.
void restore_if_minimized(WindowHandle window);
// Brings the window to the front, borrowing the current foreground thread's
// input state for the moment of the switch (the system refuses the switch to
// a program that is not in front otherwise). False when the system refused.
bool bring_to_front(WindowHandle window);

}  // namespace velkrin::platform
