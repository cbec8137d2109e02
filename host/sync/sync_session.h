#pragma once
// The sync session of one phone: a thread that exchanges hello, operation
// batches and summaries with the phone inside its ordinary session (frames
// 0xA0-0xA2), applies the phone's operations to the hub's replica, saves it
// and raises HostEvent sync "syncing", "changed" and "live".
//
// Lifetime: the binding installs the session's sync-frame handler (the
// sending end of the thread's queue, sync_queue.h), puts a fresh SyncPeer
// entry under the phone's device id and starts the thread. The thread holds
// the session only to send its hello, and the hub only while it handles one
// frame. It ends when the queue closes (end_sync_session empties the
// handler slot; releasing the session does too), when the queue overflows,
// when the hub is gone, or when its hello cannot be sent. hub.sync_threads
// counts the running threads.
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "core/session/session_handle.h"
#include "host/sync/sync_hub.h"

namespace velkrin::host {

// Capability bits of the two namespaces; a namespace is synced when both the
// PC and the phone announce its bit.
inline constexpr std::uint32_t kCapSyncClip = 0x20;
inline constexpr std::uint32_t kCapSyncNote = 0x40;

// The namespaces both sides announce: "clip", "note", both or none.
std::set<std::string> shared_sync_namespaces(std::uint32_t local_caps, std::uint32_t peer_caps);

// The sync step of binding, on the connection's thread before the session's
// reader starts. Does nothing (false) when no namespace is shared. Otherwise
// replaces any entry of the phone in hub.peers with a fresh one (the next
// session number), logs "sync session bound", raises sync "syncing" and
// starts the thread (true). When the thread cannot be started the entry and
// the handler are taken back and sync "off" is raised (false).
bool bind_sync_session(const std::shared_ptr<SyncHub>& hub, const std::shared_ptr<session::SessionHandle>& session,
                       const std::string& peer_id);

// The end of a session, from the host's end-of-session handling while it
// still holds the session: empties the session's sync-frame handler (which
// closes the thread's queue), and removes the phone's entry and raises sync
// "off" only when the entry belongs to this session. Any thread.
void end_sync_session(SyncHub& hub, const std::string& peer_id, session::SessionHandle& session);

}  // namespace velkrin::host
