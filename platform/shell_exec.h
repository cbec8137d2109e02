#pragma once
// The desktop shell: opening a file or a web link in the user's default
// application, the name of that application, and showing a file in its
// folder. Calls may block until the shell has started the application; run
// them off the threads that serve sessions. Any thread.
//
// Failures are the shell's own text, for the user. The Linux stand-in opens
// folders and shows files with the desktop's own tools; for everything else
// it starts nothing. In test runs (VELKRIN_SHELL_RECORD=1; on Linux also
// once a test has scripted or read the record) nothing starts at all:
// folders and files "open", every other call answers as if no application
// were registered; on Linux each call is recorded
// (platform/standin/shell_exec_record.h) and answers as a test scripts it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velkrin::platform {

// Why the shell did not open a file, a folder or a link, or show a file.
struct ShellOpenFailure {
  enum class Kind {
    no_app,  // nothing is registered to open it
    failed,  // the shell did not start, or refused
  } kind = Kind::failed;
  std::string detail;  // the system's words, for the log ("ShellExecute failed (5)")
  bool operator==(const ShellOpenFailure&) const = default;
};

// Opens a received file with the application registered for its type
// (Windows: the shell's "open" verb, on a thread "velkrin-shell" of its own
// with its own apartment; the caller waits for the outcome).
std::expected<void, ShellOpenFailure> shell_open_file(const std::filesystem::path& file);
// Only http and https links are handed to the shell; anything else is
// refused here ("only web links are opened") whatever the caller checked.
std::expected<void, std::string> shell_open_url(std::string_view url);
// Hands a mail link to the user's mail program. Only links that pass
// is_mail_url; anything else is refused here ("only mail links are opened").
std::expected<void, std::string> shell_open_mail_link(std::string_view url);
// The display name of the application that opens the file (Windows: the
// association's friendly name, "Photos" rather than the program file's
// name); none when none is registered or the system cannot tell.
std::optional<std::string> shell_application_name(const std::filesystem::path& file);
// Shows the file selected in its folder.
std::expected<void, std::string> shell_reveal(const std::filesystem::path& file);

// Why the file manager did not show a folder or a file.
using FolderOpenFailure = ShellOpenFailure;
// Opens a folder in the user's file manager (Windows: the shell's "open"
// verb; Linux: xdg-open). Does not wait for the file manager beyond its
// start. Any thread.
std::expected<void, FolderOpenFailure> shell_open_folder(const std::filesystem::path& folder);
// Shows a file selected in its folder (Windows: SHOpenFolderAndSelectItems,
// on the calling thread with its own apartment; Linux: the desktop's file
// manager call when one answers, else xdg-open on the folder). Any thread.
std::expected<void, FolderOpenFailure> shell_show_file(const std::filesystem::path& file);

// Why a file could not be opened for editing: the shell's text, or none when
// no application is registered for the file's type.
struct EditOpenFailure {
  std::optional<std::string> text;
  bool operator==(const EditOpenFailure&) const = default;
};
// Opens a file handed over by a phone for editing: only the shell's "open"
// verb on the path itself, never a command line or parameters (as
// shell_open_file). On success the display name of the application that
// opened it (none when the shell cannot tell).
std::expected<std::optional<std::string>, EditOpenFailure> shell_open_for_edit(const std::filesystem::path& file);
// Marks a file that came from outside the PC as such, so the applications
// that open it treat it with the care due to a download (Windows: the
// Internet zone mark). Failures are ignored; the file is never made
// executable.
void shell_mark_from_outside(const std::filesystem::path& file);

// Whether url starts with "http://" or "https://" (either case).
bool is_web_url(std::string_view url);
// Whether url starts with "mailto:" (either case) followed by at least one
// character, and holds no blank or control character.
bool is_mail_url(std::string_view url);

}  // namespace velkrin::platform
