// Linux has no clipboard this program could own the way Windows' works (with
// sequence numbers, format numbers and owners): the process keeps a model.
// Test runs of the real program reach it through the clipboard door.
#include "platform/clipboard.h"

#include <cstdlib>
#include <iostream>
#include <string_view>

#include "platform/standin/clipboard_door.h"
#include "platform/testing/memory_clipboard.h"

namespace velkrin::platform {

Clipboard& system_clipboard() {
  // Never destroyed: threads nobody joins may still read it at exit.
  static auto* const clipboard = [] {
    auto* model = new testing::MemoryClipboard();
    const char* door = std::getenv(standin::kClipboardDoorVariable);
    if (door != nullptr && std::string_view(door) == "1") {
      if (auto opened = standin::open_clipboard_door(*model); !opened) {
        std::cerr << "velkrin: clipboard test door not opened: " << opened.error() << "\n";
      }
    }
    return model;
  }();
  return *clipboard;
}

}  // namespace velkrin::platform
