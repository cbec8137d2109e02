#pragma once
// The host's half of a live session: one receive worker per session takes
// what the session runtime finishes (texts, clipboard contents, received and
// failed files, a revocation, the end), one at a time and in order, and
// turns each into a host event; when the session ends it removes what the
// session held in the host and reports the phone as closed.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/session/session_event.h"
#include "host/service/event_text.h"
#include "host/service/host.h"

namespace velkrin::host {

// What the accept handler hands to the worker thread; the worker owns it.
struct ReceiveContext {
  session::EventReceiver events;
  std::string peer_name;
  std::string peer_id;
  std::chrono::steady_clock::time_point started;
  std::weak_ptr<Host> host;  // never kept alive between items
  std::shared_ptr<session::SessionHandle> session;
  std::uint64_t session_no = 0;
};

// The thread body: returns when the session has ended (closed event raised)
// or, silently, as soon as the host is gone.
void receive_worker(ReceiveContext ctx);

// The event for a received file. The file must lie inside the inbox with no
// link on its way; otherwise it stays where it is, unannounced, and the event
// is file_failed (307, "symlink_in_path" when the path lies under the inbox
// but leaves it through a link or is gone, else "path_escapes_inbox").
HostEvent handle_received_file(Host& host, const ReceiveContext& ctx, const session::FileReceived& file);

// A file the phone's backup run asked for, placed into the backup folder:
// backup_item or backup_failed. nullopt when it is not such a file (or it
// left the inbox): the ordinary road then reports it.
std::optional<HostEvent> place_backup_file(Host& host, const ReceiveContext& ctx, const session::FileReceived& file);

// The file_failed event, with the reason and detail the session recorded.
HostEvent handle_failed_file(Host& host, const ReceiveContext& ctx, const session::FileFailed& file);

// The session end: the phone's live entry (only while it is this session's),
// the resume record, the last-end instant; then "session closed" and the
// closed event. Silent when the host is gone.
void end_session(const ReceiveContext& ctx, const std::string& why);

}  // namespace velkrin::host
