#pragma once
// The host start-up task: one task on the window shell's asynchronous
// runtime, given only the application handle. It settles the host's
// configuration from AppState, the shared StartupEnvironment, the known
// folders and the settings files, starts the host service, and publishes
// the result: on success the ServerInfo copy and the Host in AppState, then
// "velkrin://server"; on failure the error log line, the failure kept in
// AppState for pages opened later, "velkrin://server-error" with the failure
// (start_failure_json) and the start-failed toast, whose body names a damaged
// or missing file and what to do about it in the user's language.
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "host/service/start_failure.h"
#include "platform/window_shell.h"

namespace velkrin::app {

// The message of each problem word of a start failure; each takes {file}
// (the damaged or missing file) and {folder} (what to move away).
inline const std::map<std::string_view, std::string_view> kStartProblemKeys = {
    {"trust_damaged", "start.trustDamaged"},
    {"key_damaged", "start.keyDamaged"},
    {"key_other_user", "start.keyOtherUser"},
    {"protect_key_missing", "start.protectKeyMissing"},
    {"protect_key_unusable", "start.protectKeyUnusable"},
};

// Runs to its end on the calling thread (the runtime's); no retry.
void start_host(const platform::AppHandle& app);

// What the user is told of a failed start: for a file the user can mend,
// that file and what to do, in the user interface's language; otherwise the
// error's text.
std::string start_failure_words(const host::StartFailure& failure);

// The failure as the pages get it: {"error": text, "problem": word or null,
// "file": path or null, "folder": path or null}.
nlohmann::ordered_json start_failure_json(const host::StartFailure& failure);

}  // namespace velkrin::app
