#pragma once
// The session host's stand-ins for the host features (--fake-handlers): every
// handler slot of a session gets a fake that prints one JSON event line per
// call, and a settable clipboard answers the phone's clipboard pulls.
//
// Events: {"event": "handler", "family", ...} per handler call (browse adds
// "req_id" and "kind", stream "device_id"), {"event": "clip_served", "req_id",
// "answered"} once a pull's answer went out.
// Commands (each answered by one JSON line):
//   end-fetch                              -> {"end_fetch": "ok"}  the running fetch ends
//   set-clipboard KIND MIME HEX [HTMLHEX]  -> {"clipboard": "set"} KIND text|url|image
//   set-clipboard-code WORD                -> {"clipboard": "set"} pulls are answered with this refusal
//   hold-clipboard | release-clipboard     -> {"clipboard": "held" | "released"}  answers wait until released
//   clip-permission on|off                 -> {"clipboard": "permission"}
//   clip-source on|off                     -> {"clipboard": "source"} off: the PC has no clipboard source
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/session/session_handle.h"

namespace velkrin::fakes {

using Print = void (*)(const nlohmann::json&);

// The PC's offer with the fakes: clipboard pulls, inline html, browsing,
// remote control, photo backup.
void offer_features(session::CapsInputs& caps);
// Fills every handler slot; from the session-bound hook.
void install(const std::shared_ptr<session::SessionHandle>& s, Print print);
// False when the command is not one of the fakes'.
bool command(std::string_view name, std::string_view rest, const std::shared_ptr<session::SessionHandle>& s,
             Print print);

}  // namespace velkrin::fakes
