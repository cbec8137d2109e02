#pragma once
// Answers to the phone's clipboard pulls (frame 0x80): admission on the
// reader thread, then the answer the host's handler decides on a thread of
// its own: the content inline (0x81), a PNG as a file named by a blob id, or a
// refusal (0x82).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "core/bytes.h"
#include "core/families/clip.h"
#include "core/session/extension_handlers.h"
#include "core/wire/protocol_error.h"

namespace velkrin::session {

// What the host's clipboard source found.
struct ClipContent {
  std::string mime;
  Bytes data;
  std::optional<std::string> html;
  families::ClipKind kind = families::ClipKind::Text;
};

using ClipOutcome = std::variant<ClipContent, families::ClipCode>;

// Admits a pull and hands it to the clipboard family's handler, or refuses it
// ("unavailable", "denied", "busy"). On the reader thread; an error is the
// failed send of a refusal and ends the session.
std::expected<void, wire::ProtocolError> schedule_reply_timeout(const SessionRef& session, ClipPullRequest request);

// Answers the pull in flight with this req_id. False (nothing sent) when that
// pull is no longer in flight; true otherwise, even when a send failed. A
// file answer waits for the file's transfer.
bool send_clip_content(const SessionRef& session, std::uint64_t req_id, ClipOutcome outcome);

}  // namespace velkrin::session
