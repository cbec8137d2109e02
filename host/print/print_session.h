#pragma once
// The print tool on a live session: the sender of the phone's print records
// and the session's print handler.
#include <memory>
#include <string>

#include "core/session/session_handle.h"
#include "host/print/print_tool.h"

namespace velkrin::host::print {

// Sends on the session (which the sender keeps alive) when the phone takes
// print frames; the error's text otherwise.
PrintSender session_print_sender(std::shared_ptr<session::SessionHandle> session);

// Hands every print-family message of the session to the tool, with the
// phone's device id text and name.
void install_print_handler(const std::shared_ptr<PrintTool>& tool, const std::string& peer_id,
                           const std::string& peer_name, session::SessionHandle& session);

}  // namespace velkrin::host::print
