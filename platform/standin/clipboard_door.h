#pragma once
// The test door of the stand-in clipboard. End-to-end tests of the real
// program play the PC's other programs through it: a run started with
// VELKRIN_TEST_CLIPBOARD=1 listens on "clipboard-test.sock" in its private
// runtime folder; without that variable nothing listens. Windows builds
// have no such door.
//
// One JSON request per line, one JSON answer per line ({"ok": true, ...} or
// {"error": text}):
//   {"op":"copy","app":path,"formats":[[format,hex],...]}  another program's
//       copy: the clipboard emptied, each block put (a format is a number or
//       a name registered on the spot), the owner recorded.
//   {"op":"hold","ms":n}     another program keeps the clipboard open n ms
//       (at most a minute); answers once it is held.
//   {"op":"lock","locked":b} the workstation locked or unlocked.
//   {"op":"read"}            "opens" (every open tried so far),
//       "sequence_reads" (how often the program read the sequence number),
//       "settled" (the clipboard loops that have looked at what it holds now
//       and wait for the next change), "owner" (or null) and "formats"
//       {number: hex}.
//
// Only connections of this user are served; a connection ends at the first
// malformed request. Threads: one accept thread and one per connection,
// detached; they live until the process ends.
#include <expected>
#include <string>

#include "platform/testing/memory_clipboard.h"

namespace velkrin::platform::standin {

inline constexpr const char* kClipboardDoorVariable = "VELKRIN_TEST_CLIPBOARD";
inline constexpr const char* kClipboardDoorSocket = "clipboard-test.sock";

// Opens the door onto `clipboard`, which must outlive the process's threads.
// The error says why nothing listens.
std::expected<void, std::string> open_clipboard_door(testing::MemoryClipboard& clipboard);

// One request line's answer line (without the newline). Any thread.
std::string clipboard_door_answer(testing::MemoryClipboard& clipboard, const std::string& request);

}  // namespace velkrin::platform::standin
