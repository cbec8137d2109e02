#pragma once
// The hooks every accepted connection is handled with: the host's part of
// the session runtime's callbacks (pairing notices, the session-established
// hook that installs the per-session progress callback) and the inputs of
// the capabilities the PC announces. Built fresh for every connection, on
// the listener's thread; every callable holds only a weak reference to the
// host and does nothing once it is gone.
#include <memory>

#include "core/session/session_hooks.h"
#include "host/service/host.h"

namespace velkrin::host {

// Offered-word bits announced whenever the host runs (the sync namespaces);
// 7 with the photo-backup worker, 15 with an update manager.
inline constexpr std::uint32_t kOfferedAlways = (1u << 5) | (1u << 6);
inline constexpr std::uint32_t kOfferedBackup = 1u << 7;
inline constexpr std::uint32_t kOfferedUpdate = 1u << 15;

// Photo-backup messages of the session go to the backup worker, with the
// phone's device id; replies go back on the same session.
void install_backup_handler(const std::shared_ptr<backup::BackupService>& service, const std::string& peer_id,
                            session::SessionHandle& session);

// Capture-family messages of the session go to the capture tool, with the
// phone's device id.
void install_capture_handler(const std::shared_ptr<capture::CaptureTool>& tool, const std::string& peer_id,
                             session::SessionHandle& session);

// Update-family messages of the session go to the update manager; its
// chunk requests go back on the same session.
void install_update_handler(const std::shared_ptr<UpdateManager>& manager, const std::string& peer_id,
                            const std::string& peer_name, session::SessionHandle& session);

session::SessionHooks build_session_handlers(const std::weak_ptr<Host>& host);

// The session-established hook's host part for one session: remembers how
// long the phone was away when an earlier session of it ended (for the
// "session resumed" line) and installs the progress callback. Connection
// thread, before the session's first frame is read.
void on_session_established(const std::weak_ptr<Host>& host, const std::string& peer_id,
                            session::SessionHandle& session);

// Open-on-PC requests of the session go to the host's open state, answered
// on the session; the phone must be paired (not revoked, a phone's role).
void install_open_handler(const std::weak_ptr<Host>& host, const std::string& peer_id,
                          session::SessionHandle& session);

// Edit records of the session go to the edit manager as this phone's.
void install_edit_handler(const std::shared_ptr<EditManager>& manager, const std::string& peer_id,
                          std::string_view peer_name, session::SessionHandle& session);

}  // namespace velkrin::host
