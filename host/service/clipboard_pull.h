#pragma once
// The host's side of a phone's clipboard pull: the window shell's provider
// reads the clipboard (or refuses), a pulled text joins the clipboard
// history, the answer goes back on the session, and the pull is logged and
// reported as a clip_pull event.
#include <memory>

#include "core/session/extension_handlers.h"
#include "core/session/session_hooks.h"
#include "host/service/host.h"

namespace velkrin::host {

// One pull, on a thread of its own (the provider may block for 2 s).
// Nothing is sent once the host is gone.
void serve_clipboard_pull(const std::weak_ptr<Host>& host, const session::SessionRef& session,
                          const session::ClipPullRequest& request);

// The session hooks' pull handler (a thread per pull) and admission check,
// present when the host has a clipboard provider.
void install_clipboard_pull(const std::weak_ptr<Host>& host, session::SessionHooks& hooks);

}  // namespace velkrin::host
