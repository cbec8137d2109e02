#pragma once
// Opening a page of the program in a browser window of its own (the system
// browser's application mode), for the window shell that serves its pages on
// the loopback interface.
#include <cstdint>
#include <string_view>

namespace velkrin::platform {

// Opens url in an application-mode browser window without waiting for it.
// False when no such browser is set up or it could not be started; the
// caller then tells the user where the page is. Any thread.
//
// VELKRIN_BROWSER set but empty means no browser at all: the address is
// only printed (both systems).
// Linux: the browser is the Chromium-like program named by VELKRIN_BROWSER;
// unset means none. It runs with a profile of its own in the program's data
// folder.
// Windows: that browser when VELKRIN_BROWSER names one, else (unset)
// Microsoft Edge, both in application mode with a profile of their own;
// failing both, the user's default browser in an ordinary window. Only the
// program's own loopback addresses ("http://127.0.0.1:…") are opened.
bool open_app_window(std::string_view url);

// Whether the top-level window (a platform/desktop.h WindowHandle) shows the
// program's own pages: a window of an application-mode browser that
// open_app_window started and that still runs. Its profile is the program's
// own, so every window of it is one of ours. The user's own browser windows,
// and the default browser that the last fallback opens, are not. Any thread.
// Linux: never; the stand-in's desktop windows are a test's table.
bool is_own_page_window(std::uint64_t window);

// The program's page window nearest the front (minimised or not): a
// top-level window of its own that an application-mode browser open_app_window
// started shows; 0 when none is open. Any thread. Linux: 0.
std::uint64_t own_page_window();

// Brings that window forward: restored when minimised, then in front (the
// system lets a program do so only while the user deals with it, as right
// after a click on its icon). False when no page window is open or the
// system refused the front. Any thread. Linux: false.
bool bring_page_window_forward();

}  // namespace velkrin::platform
