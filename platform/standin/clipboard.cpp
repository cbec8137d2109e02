// Linux has no clipboard this program could own the way Windows' works (with
// sequence numbers, format numbers and owners): the process keeps a model.
#include "platform/clipboard.h"
#include "platform/testing/memory_clipboard.h"

namespace velkrin::platform {

Clipboard& system_clipboard() {
  // Never destroyed: threads nobody joins may still read it at exit.
  static auto* const clipboard = new testing::MemoryClipboard();
  return *clipboard;
}

}  // namespace velkrin::platform
