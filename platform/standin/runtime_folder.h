#pragma once
// The user's private runtime folder for one program: where its local
// sockets live. Any thread.
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace velkrin::platform::standin {

// $XDG_RUNTIME_DIR/<app_id> (else /tmp/<app_id>-<uid>), created 0700 when
// missing; an existing one must be a real folder of this user that nobody
// else may enter, or the answer is permission_denied.
std::expected<std::filesystem::path, std::error_code> runtime_folder(std::string_view app_id);

}  // namespace velkrin::platform::standin
