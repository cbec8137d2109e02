#pragma once
// The window shell's side of a phone's clipboard pull: whether that phone
// may read the PC clipboard, and the reading itself (on the main thread,
// waited for 2 s at most), turned into content to send or a reply code.
#include <memory>

#include "app/clipboard/clipboard_access.h"
#include "host/service/host_config.h"
#include "platform/window_shell.h"

namespace velkrin::app {

// Pulled images above this are refused ("too_large").
inline constexpr std::size_t kMaxPulledImage = 33'554'432;

// What a snapshot answers a pull.
session::ClipOutcome clip_outcome_of(const ClipboardSnapshot& snapshot);

// The provider handed to the host at start-up. At most one pull is served
// at a time; the others are answered "busy" at once.
std::shared_ptr<host::ClipboardPullProvider> make_clipboard_pull_provider(const platform::AppHandle& app);

}  // namespace velkrin::app
