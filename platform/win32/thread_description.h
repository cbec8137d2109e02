#pragma once
// The name a thread carries on Windows (GetThreadDescription), as tools and
// tests read it back: none where the system keeps no names (before Windows
// 10 1607) or the thread has none.
#include <windows.h>

#include <optional>
#include <string>

namespace velkrin::platform::win32 {

// Whether this system keeps thread names at all.
bool keeps_thread_names();
std::optional<std::wstring> thread_description(HANDLE thread);

}  // namespace velkrin::platform::win32
