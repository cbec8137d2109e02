#pragma once
// Whether the console the program writes to is another program's: the one
// it was started from, borrowed for --console's printed lines (the quit
// watcher then leaves its Ctrl+C to the commands typed there). Main thread,
// before the quit watcher starts.
namespace velkrin::platform::win32 {

void note_borrowed_console();

}  // namespace velkrin::platform::win32
