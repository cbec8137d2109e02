#pragma once
// The desktop shell: opening a file or a web link in the user's default
// application, the name of that application, and showing a file in its
// folder. Calls may block until the shell has started the application; run
// them off the threads that serve sessions. Any thread.
//
// Failures are the shell's own text, for the user. The Linux stand-in starts
// nothing: it records each call (platform/standin/shell_exec_record.h) and
// answers as if no application were registered, unless a test scripts it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velkrin::platform {

std::expected<void, std::string> shell_open_file(const std::filesystem::path& file);
// Only http and https links are handed to the shell; anything else is
// refused here ("only web links are opened") whatever the caller checked.
std::expected<void, std::string> shell_open_url(std::string_view url);
// The display name of the application that opens the file; none when none is
// registered.
std::optional<std::string> shell_application_name(const std::filesystem::path& file);
// Shows the file selected in its folder.
std::expected<void, std::string> shell_reveal(const std::filesystem::path& file);

// Whether url starts with "http://" or "https://" (either case).
bool is_web_url(std::string_view url);

}  // namespace velkrin::platform
