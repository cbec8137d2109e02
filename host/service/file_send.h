#pragma once
// One PC file to every connected phone, one phone after the other. The file's
// name is published under its file id while the send runs, for the progress
// events of the outgoing transfer. A name the phone's inbox rules would
// refuse is refused here, before anything goes on the wire.
//
// The outbox lets one file item run at a time; blocking, like every send of
// delivery.h.
#include <chrono>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/session/session_handle.h"
#include "core/wire/protocol_error.h"
#include "host/service/delivery.h"
#include "host/service/event_text.h"

namespace velkrin::host {

// What every phone's task of one file item reads.
struct FilePayload {
  std::filesystem::path path;
  std::shared_ptr<Host> host;
  std::shared_ptr<const std::atomic<bool>> stop;  // set by cancel_file_send; may be null
};

// One phone: the file's description taken again (its state at this phone's
// turn), the name check, the transfer and its log lines. The time the whole
// task took, or the error: the description's, the refused name's (101
// "bad_name: ... (refused locally, nothing sent)"), or the transfer's.
std::expected<session::SessionClock::duration, wire::ProtocolError> file_send_task(const FilePayload& payload,
                                                                                   session::SessionHandle& session);

// The whole item. A file that is not there, is not a file, or whose path
// has no usable name can never be sent: the operation refuses it (a
// SendError with a refusal) before any phone is served. Other failures to
// read its description leave it for a later attempt.
SendOutcome send_file_to_phones(const std::shared_ptr<Host>& host, const std::filesystem::path& path);

// Stops the running send of the file with that file id text (the hex of
// its file id): the phone being served hears Cancel and no later phone is
// tried; each phone's task ends with session::stopped_send_error(). False
// when no send of that file runs. Any thread.
bool cancel_file_send(Host& host, std::string_view file_id_text);

}  // namespace velkrin::host
