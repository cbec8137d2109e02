#include "host/sync/sync_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "companion/sync/apply.h"
#include "companion/sync/hybrid_clock.h"
#include "companion/sync/sync_messages.h"
#include "companion/sync/sync_peer.h"
#include "companion/sync/writer_bound.h"
#include "core/log/log.h"
#include "core/session/send_path.h"
#include "host/sync/sync_queue.h"
#include "platform/thread_name.h"

namespace velkrin::host {

namespace sync = companion::sync;

namespace {

// How long the end of a session waits for the store's last write.
constexpr std::chrono::milliseconds kSessionEndFlush{5000};

// What the thread holds; fixed at binding.
struct SyncThreadState {
  sync::SyncHello hello;
  std::shared_ptr<SyncFrameQueue> queue;
  std::string peer_id;
  std::shared_ptr<session::SessionHandle> session;  // released after the hello
  std::weak_ptr<SyncHub> hub;
  std::uint64_t session_no = 0;
  std::shared_ptr<ThreadTally> tally;
};

// Removes the phone's entry when it is still the one binding session_no made,
// and tells the user interface; any thread, without the replica lock.
void drop_own_entry(SyncHub& hub, const std::string& peer_id, std::uint64_t session_no) {
  SyncPeerEntry removed;
  bool found = false;
  {
    std::lock_guard lock(hub.mutex);
    const auto it = hub.peers.find(peer_id);
    if (it != hub.peers.end() && it->second.sync.session_no == session_no) {
      removed = std::move(it->second);
      hub.peers.erase(it);
      found = true;
    }
  }
  if (found) hub.emit(HostEvent{events::Sync{peer_id, "off"}});
}

void handle_hello(sync::SyncPeer& peer, sync::SyncHello hello, const sync::Streams& streams,
                  std::vector<sync::SyncMessage>& out) {
  sync::StreamsSummary stated;
  for (const auto& ns : peer.namespaces) {
    auto listed = hello.streams.find(ns);
    stated[ns] = listed == hello.streams.end() ? sync::DeviceCounts{} : std::move(listed->second);
  }
  peer.sent = stated;
  peer.reported = std::move(stated);
  peer.ready = true;
  peer.in_flight = 0;
  out = sync::ops_for_peer(peer, streams);
}

void handle_summary(sync::SyncPeer& peer, sync::SyncSummary summary, const sync::Streams& streams,
                    std::vector<sync::SyncMessage>& out) {
  if (!peer.ready) return;
  if (peer.in_flight > 0) --peer.in_flight;
  for (const auto& ns : peer.namespaces) {
    if (auto listed = summary.streams.find(ns); listed != summary.streams.end()) peer.reported[ns] = listed->second;
  }
  if (peer.in_flight == 0) {
    // Nothing is on its way any more: what the phone lacks now is what it
    // says it lacks, so counts come down (never up) to its statement.
    for (const auto& ns : peer.namespaces) {
      const auto held = summary.streams.find(ns);
      auto sent = peer.sent.find(ns);
      if (sent == peer.sent.end()) continue;
      for (auto& [device, count] : sent->second) {
        std::uint64_t phone = 0;
        if (held != summary.streams.end()) {
          if (auto c = held->second.find(device); c != held->second.end()) phone = c->second;
        }
        count = std::min(count, phone);
      }
    }
  }
  out = sync::ops_for_peer(peer, streams);
}

// Applies the phone's operations; whether any was merged.
bool handle_ops(SyncHub& hub, sync::SyncPeer& peer, sync::SyncOps ops, std::uint64_t now,
                std::vector<sync::SyncMessage>& out) {
  if (!peer.namespaces.contains(ops.s)) return false;
  bool changed = false;
  sync::Stream& stream = hub.replica.streams[ops.s];
  // A phone's notes are held to their limits; its clips to the history's.
  sync::MergeGate* gate = ops.s == sync::kNoteNamespace ? &hub.note_bound : nullptr;
  // What the phone sent does not count as sent to it: only a batch the PC
  // hands out does. Its own operations come back in its next batch, which
  // the phone takes as repeats.
  for (auto& op : ops.ops) {
    const std::uint64_t w = op.w;
    const std::uint32_t c = op.c;
    const auto outcome = sync::apply_op(stream, std::move(op), gate);
    // Repeats and operations the full pending queue turned away say nothing
    // new about time; stamps more than a day ahead do not move it either.
    if (outcome != sync::ApplyOutcome::ignored && outcome != sync::ApplyOutcome::dropped) {
      (void)sync::clock_receive(hub.replica.clock, w, c, now);
    }
    if (outcome == sync::ApplyOutcome::applied) changed = true;
  }
  out.push_back(sync::SyncSummary{ops.b, sync::streams_summary(hub.replica.streams, peer.namespaces)});
  return changed;
}

void handle_frame(SyncHub& hub, const SyncThreadState& st, const SyncFrame& frame) {
  auto decoded = sync::decode_sync_message(frame.type, ByteView(frame.payload));
  if (!decoded) {
    log::debug("sync frame dropped",
               {{"peer", st.peer_id}, {"type", fmt::format("0x{:02x}", frame.type)}, {"error", decoded.error().what}});
    return;
  }

  // Read before the replica lock: the settings have a lock of their own.
  const std::uint64_t max_items = hub.sync_settings_snapshot().max_items;
  std::unique_lock lock(hub.mutex);
  const auto entry = hub.peers.find(st.peer_id);
  // A newer session of the same phone owns the entry now, or the session ended.
  if (entry == hub.peers.end() || entry->second.sync.session_no != st.session_no) return;
  sync::SyncPeer& peer = entry->second.sync;
  const std::uint64_t now = hub.now_ms();
  std::vector<sync::SyncMessage> out;
  bool changed = false;
  std::visit(
      [&](auto&& message) {
        using Kind = std::decay_t<decltype(message)>;
        if constexpr (std::is_same_v<Kind, sync::SyncHello>) {
          handle_hello(peer, std::move(message), hub.replica.streams, out);
        } else if constexpr (std::is_same_v<Kind, sync::SyncSummary>) {
          handle_summary(peer, std::move(message), hub.replica.streams, out);
        } else {
          const bool clips = message.s == sync::kClipNamespace;
          changed = handle_ops(hub, peer, std::move(message), now, out);
          // A phone's new clips count against the history's limit at once;
          // the marks reach the phones with the next batch they are sent.
          if (changed && clips) (void)hub.prune_clips_locked(max_items);
        }
      },
      std::move(*decoded));
  const bool live = peer.ready && peer.in_flight == 0;
  const std::shared_ptr<session::SessionHandle> session = entry->second.session;
  const auto refusals = hub.note_bound.take_refusals();
  const sync::WriterLimits note_limits = hub.note_bound.limits();

  if (changed) {
    auto [snapshot, generation] = hub.snapshot_locked();
    lock.unlock();
    // Written by the store's saver; a failure there is logged and the next
    // write carries these operations too.
    hub.save_later(std::move(snapshot), generation);
    hub.emit(HostEvent{events::Sync{std::nullopt, "changed"}});
  } else {
    lock.unlock();
  }
  for (const auto& r : refusals) {
    log::warn("notes of a phone over their limit are not kept here",
              {{"peer", st.peer_id},
               {"device", r.device},
               {"notes", r.records},
               {"bytes", r.bytes},
               {"max_notes", note_limits.records},
               {"max_bytes", note_limits.bytes}});
  }

  for (const auto& message : out) {
    if (!session) break;
    auto sent = session::send_ext(*session, sync::sync_frame_type(message), sync::encode_sync_message(message));
    if (!sent) {
      log::debug("sync send failed", {{"peer", st.peer_id}, {"error", sent.error().display()}});
      return;
    }
  }
  if (live) hub.emit(HostEvent{events::Sync{st.peer_id, "live"}});
}

void sync_session_thread(SyncThreadState st) {
  {
    auto sent = session::send_ext(*st.session, sync::kSyncHelloFrame, sync::encode_sync_message(st.hello));
    // The thread must not keep the session (and with it the queue's sending
    // end) alive.
    st.session.reset();
    if (!sent) {
      log::debug("sync hello not sent", {{"peer", st.peer_id}, {"error", sent.error().display()}});
      st.queue->leave();
      return;
    }
  }
  for (;;) {
    auto item = st.queue->pop();
    if (const auto* end = std::get_if<SyncFrameQueue::End>(&item)) {
      if (*end == SyncFrameQueue::End::overflow) {
        log::warn("sync session ended: frame queue full", {{"peer", st.peer_id}});
        if (auto hub = st.hub.lock()) drop_own_entry(*hub, st.peer_id, st.session_no);
      }
      break;
    }
    auto hub = st.hub.lock();
    if (!hub) break;
    handle_frame(*hub, st, std::get<SyncFrame>(item));
  }
  // What the phone sent is on disk before the session is over, when the
  // disk lets it be.
  if (auto hub = st.hub.lock(); hub && !hub->flush_saves(kSessionEndFlush)) {
    log::warn("sync store not written at the end of a session", {{"peer", st.peer_id}});
  }
  st.queue->leave();
}

}  // namespace

std::set<std::string> shared_sync_namespaces(std::uint32_t local_caps, std::uint32_t peer_caps) {
  const std::uint32_t both = local_caps & peer_caps;
  std::set<std::string> namespaces;
  if (both & kCapSyncClip) namespaces.emplace(sync::kClipNamespace);
  if (both & kCapSyncNote) namespaces.emplace(sync::kNoteNamespace);
  return namespaces;
}

bool bind_sync_session(const std::shared_ptr<SyncHub>& hub, const std::shared_ptr<session::SessionHandle>& session,
                       const std::string& peer_id) {
  if (!hub || !session) return false;
  auto namespaces = shared_sync_namespaces(session->local_caps, session->peer_caps);
  if (namespaces.empty()) return false;

  auto [queue, sender] = SyncFrameQueue::create();
  session->handlers.at<families::ExtensionFamily::Links>().set(
      [sender](const std::shared_ptr<session::SessionHandle>&, std::uint8_t type, ByteView payload) {
        sender->push(type, payload);
      });
  sender.reset();

  SyncThreadState st;
  st.queue = queue;
  st.peer_id = peer_id;
  st.session = session;
  st.hub = hub;
  st.tally = hub->sync_threads;
  SyncPeerEntry replaced;
  bool superseded = false;
  {
    std::lock_guard lock(hub->mutex);
    // A session bound late (its pairing ended after the phone had connected
    // again) leaves the newer session's binding alone.
    const auto bound = hub->peers.find(peer_id);
    superseded = bound != hub->peers.end() && bound->second.session &&
                 bound->second.session->connection_rank > session->connection_rank;
    if (!superseded) {
      st.session_no = hub->next_session_no++;
      st.hello = sync::SyncHello{sync::kSyncProtocolVersion, hub->replica.device,
                                 sync::streams_summary(hub->replica.streams, namespaces)};
      SyncPeerEntry fresh;
      fresh.sync.namespaces = std::move(namespaces);
      fresh.sync.session_no = st.session_no;
      fresh.session = session;
      auto& slot = hub->peers[peer_id];
      replaced = std::exchange(slot, std::move(fresh));
    }
  }
  if (superseded) {
    queue->leave();
    session->handlers.at<families::ExtensionFamily::Links>().clear();
    return false;
  }
  log::info("sync session bound", {{"peer", peer_id}});
  hub->emit(HostEvent{events::Sync{peer_id, "syncing"}});

  const std::uint64_t session_no = st.session_no;
  hub->sync_threads->enter();
  try {
    std::thread([st = std::move(st)]() mutable {
      platform::set_current_thread_name("sync-session");
      const auto tally = st.tally;
      sync_session_thread(std::move(st));
      tally->leave();
    }).detach();
  } catch (const std::system_error& e) {
    hub->sync_threads->leave();
    log::warn("sync session not started", {{"peer", peer_id}, {"error", e.what()}});
    queue->leave();
    session->handlers.at<families::ExtensionFamily::Links>().clear();
    drop_own_entry(*hub, peer_id, session_no);
    return false;
  }
  return true;
}

void end_sync_session(SyncHub& hub, const std::string& peer_id, session::SessionHandle& session) {
  // Closes the thread's queue even while others still hold the session.
  session.handlers.at<families::ExtensionFamily::Links>().clear();
  SyncPeerEntry removed;
  bool found = false;
  {
    std::lock_guard lock(hub.mutex);
    const auto it = hub.peers.find(peer_id);
    if (it != hub.peers.end() && it->second.session.get() == &session) {
      removed = std::move(it->second);
      hub.peers.erase(it);
      found = true;
    }
  }
  if (found) hub.emit(HostEvent{events::Sync{peer_id, "off"}});
}

}  // namespace velkrin::host
