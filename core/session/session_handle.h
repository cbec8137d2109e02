#pragma once
// The live session: one shared SessionHandle per connection through which
// every part of the program reaches the phone, and the start and end of the
// session's reader thread.
//
// Locks of a handle (the write lock, the pending-reply lock, the progress
// slot's lock, the send-state lock and one lock per handler slot) are each
// held for a few steps and never two at once.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/session/connection.h"
#include "core/session/extension_handlers.h"
#include "core/session/handshake_outcome.h"
#include "core/transfer/file_result.h"
#include "core/session/pairing_exchange.h"
#include "core/session/pending_replies.h"
#include "core/session/progress.h"
#include "core/session/responder_config.h"
#include "core/session/session_event.h"
#include "core/session/session_hooks.h"
#include "core/wire/record.h"

namespace velkrin::session {

using SessionClock = std::chrono::steady_clock;

// The send time-out of a running session when the hooks name none.
inline constexpr std::chrono::milliseconds kSessionWriteTimeout{30000};
// The largest number of file bytes the PC puts into one Data frame.
inline constexpr std::uint64_t kDataSlice = 65536;

// The sending half of the connection and its write lock. Beside the lock, the
// count of senders waiting for or holding it through send_frame or
// close_session: bulk data yields to them (send_frame_locked).
class SessionWriter {
 public:
  explicit SessionWriter(std::unique_ptr<wire::RecordWriter> writer) : writer_(std::move(writer)) {}

  std::mutex& mutex() { return mutex_; }
  // Only with mutex() held.
  wire::RecordWriter& writer() { return *writer_; }
  std::atomic<std::uint64_t>& in_flight() { return in_flight_; }
  // Waits, without the write lock, until a frame of frame_bytes can be
  // handed over at once: a frame that comes meanwhile finds the lock free.
  void wait_for_room_behind(std::size_t frame_bytes) const { writer_->wait_for_room_behind(frame_bytes); }
  // Frames handed over and not yet being written. Any thread.
  std::size_t frames_waiting() const { return writer_->frames_waiting(); }

 private:
  std::mutex mutex_;
  std::unique_ptr<wire::RecordWriter> writer_;  // guarded by mutex_
  std::atomic<std::uint64_t> in_flight_{0};
};

// The current-send record of the file sender, behind its own lock.
struct SendState {
  std::mutex mutex;
  std::array<std::uint64_t, 3> values{};  // guarded by mutex
};

// Created by spawn_session_threads and shared by reference count between the
// host's session table, its receive worker and every sender; the session's
// reader thread holds only a weak reference. Once the reader thread has ended
// every operation still works, but sends fail and new waits give Closed.
class SessionHandle {
 public:
  SessionHandle(std::shared_ptr<SessionWriter> writer, std::shared_ptr<PendingReplies> pending,
                std::unique_ptr<Connection> connection, std::shared_ptr<ProgressSlot> progress, std::uint32_t peer_caps,
                std::uint32_t local_caps, SessionClock::duration reply_timeout, std::uint64_t connection_rank = 0);
  SessionHandle(const SessionHandle&) = delete;
  SessionHandle& operator=(const SessionHandle&) = delete;
  // Closes the connection's own handle.
  ~SessionHandle();

  const std::shared_ptr<SessionWriter> writer;
  const std::shared_ptr<PendingReplies> pending;
  // The transfer-progress callback of this session; the host installs its own
  // from session_bound. Every transfer of the session reports through it.
  const std::shared_ptr<ProgressSlot> progress;
  // Why received files failed, for the host to look up by file id.
  transfer::FileOutcomes file_outcomes;

  // The ids of the PC's Clipboard and Text pushes: 2, 3, 4, ...
  std::uint64_t next_push_id() { return push_id_.fetch_add(1, std::memory_order_relaxed) + 1; }

  SendState send_state;
  const std::uint64_t data_slice = kDataSlice;

  // The extension families' handlers, keyed by family: filled by the host
  // (from its session hooks, from session_bound or later), read by the reader
  // thread. An empty slot drops the family's requests, or refuses them where
  // the family answers a refusal.
  FamilyHandlerSlots handlers;
  HandlerSlot<ClipPullAllowedSignature> clip_pull_allowed;
  // Set when the host has no clipboard source: every pull is "unavailable".
  std::atomic<bool> clip_unavailable{false};
  BrowseGate browse_gate;
  ClipPullState clip_pull_state;
  HandlerSlot<ClipFileSignature> clip_file_sender;
  HandlerSlot<FirstDataSignature> first_data_hook;

  const std::uint32_t peer_caps;   // from the phone's Hello
  const std::uint32_t local_caps;  // the PC's Hello
  // How long send_request waits for an answer.
  const SessionClock::duration reply_timeout;
  // From the handshake (next_connection_rank): of two sessions of one phone
  // the one with the higher rank is the newer, also when it was set up first.
  const std::uint64_t connection_rank;

  // The connection itself: its send time-out and its shutdown, from any thread.
  Connection& connection() { return *connection_; }

 private:
  std::unique_ptr<Connection> connection_;
  std::atomic<std::uint64_t> push_id_{1};
};

// What a started session hands to the host.
struct AcceptedSession {
  EventReceiver events;
  std::string peer_name;
  std::optional<PairingResult> pairing;
  SessionClock::duration elapsed{};         // from the start of accept_session
  SessionClock::duration handshake_time{};  // the handshake alone
  std::shared_ptr<SessionHandle> session;
  crypto::X25519Public peer_static{};
  crypto::Sha256Digest handshake_hash{};
  crypto::X25519Public local_static{};
  SessionMode mode = SessionMode::reconnect_xx;
};

// Builds the handle around the two record halves and the connection, calls
// session_bound, and starts the reader thread, which nobody joins. Takes
// ownership of reader, writer and connection. Fails (Io, connection shut
// down, session_bound never called) only when the thread cannot be started.
std::expected<AcceptedSession, wire::ProtocolError> spawn_session_threads(
    const ResponderConfig& config, const SessionHooks& hooks, HandshakeOutcome outcome,
    std::unique_ptr<wire::RecordReader> reader, std::unique_ptr<wire::RecordWriter> writer,
    std::unique_ptr<Connection> connection, SessionClock::duration elapsed, SessionClock::duration handshake_time,
    std::optional<PairingResult> pairing);

}  // namespace velkrin::session
