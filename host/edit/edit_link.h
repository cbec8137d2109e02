#pragma once
// What the edit sessions need of the PC's two neighbours: the shell that
// opens a phone's file in a PC application, and one phone's live session.
// Both are interfaces so that the edit code runs against fakes in tests.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/families/edit.h"
#include "core/session/session_handle.h"
#include "core/wire/protocol_error.h"
#include "platform/shell_exec.h"

namespace velkrin::host::edit {

// The shell's part. Calls block until the shell has answered; never made on a
// session's reader thread nor under the edit manager's lock. Any thread.
class EditOpener {
 public:
  virtual ~EditOpener() = default;
  // Opens the file in its PC application: the application's display name
  // (none when unknown), or the failure (no text: no application for it).
  virtual std::expected<std::optional<std::string>, platform::EditOpenFailure> open_for_edit(
      const std::filesystem::path& file) = 0;
  // Shows the file selected in its folder; the shell's text on failure.
  virtual std::expected<void, std::string> reveal(const std::filesystem::path& file) = 0;
  // Marks a placed file as one that came from outside the PC.
  virtual void mark_from_outside(const std::filesystem::path& file) = 0;
};

// The system's shell (platform/shell_exec.h).
std::shared_ptr<EditOpener> shell_edit_opener();

// One phone's live session. A send on a session that has ended fails. Any
// thread; send_file blocks for the whole transfer.
class EditLink {
 public:
  virtual ~EditLink() = default;
  // The phone takes edit frames (its edit capability).
  virtual bool takes_edits() const = 0;
  // One edit record; without the capability 100 and nothing is written.
  virtual std::expected<void, wire::ProtocolError> send(const families::EditMsg& msg) = 0;
  // The file at path as meta describes it, as an ordinary file transfer,
  // after the session's current-send record has been cleared.
  virtual std::expected<void, wire::ProtocolError> send_file(const std::filesystem::path& path,
                                                             const wire::FileMeta& meta) = 0;
};

std::shared_ptr<EditLink> session_edit_link(std::shared_ptr<session::SessionHandle> session);

}  // namespace velkrin::host::edit
