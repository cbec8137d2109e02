#pragma once
// Answers one browse request from a phone with exactly one reply, and for a
// download streams the files (or the folder's archive) after it. Runs on the
// request's own thread; never fails (every failure is an error reply, and a
// reply that cannot be sent is dropped: the session is failing anyway).
#include <memory>
#include <string>

#include "core/session/extension_handlers.h"
#include "core/session/session_handle.h"
#include "host/browse/browse_state.h"
#include "host/events/host_event.h"

namespace velkrin::host::browse {

void on_browse_request(session::BrowsePeerMessage request, const std::shared_ptr<session::SessionHandle>& session,
                       const std::shared_ptr<BrowseState>& state, const HostEventSink& events);

// The host's browse handler for a session: one thread per admitted request.
// Holds the state and the sink, not the session.
std::function<session::BrowseSignature> browse_handler(std::shared_ptr<BrowseState> state, HostEventSink events);

}  // namespace velkrin::host::browse
