#pragma once
// Feeds the stand-in local watch what a test wants it to have seen. Where the
// watch is the system's own (Windows) nothing can be fed: each call answers
// false and tests skip.
#include "platform/input.h"

namespace velkrin::platform::testing {

// A local mouse move for the running watch; false when none runs or feeding
// is not possible here. Calls the watch's listener on the calling thread.
bool feed_mouse_move(ScreenPoint point, bool injected);
// The hot key for the running watch; false as above.
bool feed_hot_key();
// The next start_local_watch fails (as a hook that cannot be set would);
// false where this cannot be arranged.
bool fail_next_watch_start();
// Watches started from now on find the hot key held by another program
// (held true) or free (false); false where this cannot be arranged.
bool hold_hot_key_elsewhere(bool held);

}  // namespace velkrin::platform::testing
