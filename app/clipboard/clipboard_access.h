#pragma once
// The program's access to the PC clipboard: opening it with a short retry
// (another program often holds it for a moment), putting one format's bytes
// on it, writing a text with its HTML form in one opening (the window
// shell's writers as the fallback), the two probes of the clipboard monitor,
// and the snapshot of what it holds for a phone that pulls it.
//
// Nothing here touches the last-clipboard digest: a feature that writes the
// clipboard on its own initiative stores the text's digest first (AppState),
// so that the watch and the monitor take it as already seen.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/clipboard.h"
#include "platform/window_shell.h"

namespace velkrin::app {

// The clipboard the program uses: the one registered as a shared state
// (tests), else the system's.
struct ClipboardSlot {
  platform::Clipboard* clipboard = nullptr;
};
platform::Clipboard& app_clipboard(const platform::AppHandle& app);

inline constexpr int kClipboardOpenAttempts = 5;
inline constexpr int kClipboardOpenPauseMs = 20;

// Up to 5 attempts, each failure followed by the pause (20 ms; the monitor
// waits 25); true when open (the caller closes it).
bool open_clipboard_retry(platform::Clipboard& clipboard,
                          std::chrono::milliseconds pause = std::chrono::milliseconds(kClipboardOpenPauseMs));
// The bytes under the format on the open, emptied clipboard.
bool set_clipboard_bytes(platform::Clipboard& clipboard, std::uint32_t format, std::span<const std::uint8_t> bytes);

// The text, with the HTML when given, in one opening; else the shell's HTML
// write, else its text write. The error text only when every way failed.
std::expected<void, std::string> write_clipboard_html(platform::Clipboard& clipboard, std::string_view text,
                                                      const std::optional<std::string>& html);

// The format is on the clipboard; false at once for 0 (a failed registration).
bool clipboard_has_format(platform::Clipboard& clipboard, std::uint32_t format);
// The copy now on the clipboard was marked private by the program that made
// it; also true when the clipboard cannot be opened to tell, so that nothing
// leaves the PC on a guess. Opens and closes the clipboard.
bool clipboard_marked_private(platform::Clipboard& clipboard);

// Whether the copy now on the clipboard was marked private; none when the
// clipboard cannot be opened to tell. Opens and closes the clipboard.
std::optional<bool> clipboard_private_mark(platform::Clipboard& clipboard);

// The clipboard loops' waits. Until the clipboard's sequence number moves
// past seen; at once where the clipboard cannot tell of changes (the loop
// then polls). False once stop is requested.
bool wait_clipboard_change(platform::Clipboard& clipboard, std::uint32_t seen, std::stop_token stop);
// A pause of the period; false once stop is requested.
bool pause_unless_stopped(std::chrono::milliseconds period, std::stop_token stop);
// Both: a change, then one period more, so that the copies made within one
// period count as one, as a look every period would see them.
bool await_clipboard_change(platform::Clipboard& clipboard, std::uint32_t seen, std::chrono::milliseconds period,
                            std::stop_token stop);

// The HTML fragment of the clipboard's "HTML Format" content, or none.
std::optional<std::string> clipboard_html_fragment(platform::Clipboard& clipboard);

namespace snapshot {
struct TextHtml {
  std::string text;
  std::string html;
};
struct Text {
  std::string text;
};
struct Image {
  std::vector<std::uint8_t> png;
};
struct Empty {};
struct Locked {};
struct Unavailable {};
struct Unsupported {};
struct Private {};  // marked private by the program that made it: never handed out
}  // namespace snapshot
using ClipboardSnapshot = std::variant<snapshot::TextHtml, snapshot::Text, snapshot::Image, snapshot::Empty,
                                       snapshot::Locked, snapshot::Unavailable, snapshot::Unsupported,
                                       snapshot::Private>;

// What the clipboard holds now, read on the calling thread. A copy marked
// private when the clipboard is probed or right after it was read is Private.
ClipboardSnapshot take_clipboard_snapshot(platform::Clipboard& clipboard);
// The same on the window shell's main thread, waited for at most 2 s
// (Unavailable after that). Any thread but the main thread's queue.
ClipboardSnapshot read_clipboard_snapshot(const platform::AppHandle& app);

}  // namespace velkrin::app
