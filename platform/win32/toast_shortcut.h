#pragma once
// The Start-menu shortcut that lets a program outside an app package show
// toasts: Windows shows a toast only for an application identifier that a
// shortcut in the Start menu carries (System.AppUserModel.ID).
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velkrin::platform::win32 {

// Creates `shortcut` pointing at `target` and carrying `app_id` when no
// file of that name exists; an existing one is left as it is. The calling
// thread must have entered COM. Failure: the system's text.
std::expected<void, std::string> ensure_app_shortcut(const std::filesystem::path& shortcut,
                                                     const std::filesystem::path& target, std::string_view app_id);

// The application identifier a shortcut carries; empty when it has none.
std::expected<std::string, std::string> shortcut_app_id(const std::filesystem::path& shortcut);

}  // namespace velkrin::platform::win32
