#pragma once
// What a session tells the host: the items of its event channel, drained by
// the host's receive worker in the order they were sent. SessionClosed is
// always the last item.
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "core/session/channel.h"
#include "core/wire/clipboard_messages.h"
#include "core/wire/protocol_error.h"
#include "core/wire/transfer_messages.h"

namespace velkrin::session {

struct TextReceived {
  wire::Text text;
};
struct ClipboardReceived {
  wire::Clipboard clipboard;
};
struct FileReceived {
  std::filesystem::path path;
  std::uint64_t size = 0;
  wire::Hash32 blake3{};
  std::uint64_t resumed_from = 0;
  wire::FileId file_id{};
};
struct FileFailed {
  std::string name;
  wire::FileId file_id{};
  wire::ErrorCode code = wire::ErrorCode::Ok;
};
// The phone revoked its pairing and the revocation is stored.
struct Revoked {};
struct SessionClosed {
  std::string reason;  // "closed by peer", or the display text of the error
};

using SessionEvent = std::variant<TextReceived, ClipboardReceived, FileReceived, FileFailed, Revoked, SessionClosed>;
using EventSender = Sender<SessionEvent>;
using EventReceiver = Receiver<SessionEvent>;

}  // namespace velkrin::session
