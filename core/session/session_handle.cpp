#include "core/session/session_handle.h"

#include <future>
#include <system_error>
#include <thread>

#include "core/identity/device_id.h"
#include "core/log/log.h"
#include "core/session/connection_loop.h"
#include "core/session/file_sender.h"
#include "platform/thread_name.h"

namespace velkrin::session {

SessionHandle::SessionHandle(std::shared_ptr<SessionWriter> w, std::shared_ptr<PendingReplies> p,
                             std::unique_ptr<Connection> connection, std::shared_ptr<ProgressSlot> progress_slot,
                             std::uint32_t peer, std::uint32_t local, SessionClock::duration timeout,
                             std::uint64_t rank)
    : writer(std::move(w)),
      pending(std::move(p)),
      progress(std::move(progress_slot)),
      peer_caps(peer),
      local_caps(local),
      reply_timeout(timeout),
      connection_rank(rank),
      connection_(std::move(connection)) {}

SessionHandle::~SessionHandle() = default;

std::uint64_t next_connection_rank() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1) + 1;
}

namespace {

// Owned by the reader thread alone.
struct ReaderState {
  EventSender events;
  std::string peer_name;
  ResponderConfig config;  // a copy; its private key wipes itself when released
  std::unique_ptr<wire::RecordReader> reader;
  std::weak_ptr<SessionHandle> session;
  std::shared_ptr<SessionWriter> writer;
  std::shared_ptr<PendingReplies> pending;
  std::shared_ptr<ProgressSlot> progress;
  crypto::X25519Public peer_static{};
};

void session_thread_main(ReaderState state) {
  auto [done_tx, done_rx] = make_channel<std::monostate>();
  std::string reason;
  {
    LoopContext ctx{state.config,
                    state.peer_static,
                    std::move(state.peer_name),
                    identity::device_id_text_for_key(state.peer_static),
                    std::move(state.session),
                    state.writer,
                    state.pending,
                    state.progress,
                    state.events,
                    std::move(done_tx)};
    auto ended = run_connection_loop(ctx, *state.reader);
    reason = ended ? std::string(kClosedByPeer) : fmt_session_error(ended.error());
    log::info("session ended", {{"device", ctx.peer_device_id}, {"reason", reason}});
    // From here on every send on the session fails.
    state.reader->stream().shutdown();
  }  // drops the weak handle, the peer's name and id, and this thread's done sender
  // Every file still being finished reports before the session's end does.
  while (done_rx.recv()) {
  }
  close_pending_replies(*state.pending);
  (void)state.events.send(SessionClosed{std::move(reason)});
}

}  // namespace

std::expected<AcceptedSession, wire::ProtocolError> spawn_session_threads(
    const ResponderConfig& config, const SessionHooks& hooks, HandshakeOutcome outcome,
    std::unique_ptr<wire::RecordReader> reader, std::unique_ptr<wire::RecordWriter> writer,
    std::unique_ptr<Connection> connection, SessionClock::duration elapsed, SessionClock::duration handshake_time,
    std::optional<PairingResult> pairing) {
  // A failure only leaves the system's default; the session still runs.
  (void)connection->set_write_timeout(hooks.write_timeout.value_or(kSessionWriteTimeout));

  auto shared_writer = std::make_shared<SessionWriter>(std::move(writer));
  auto pending = std::make_shared<PendingReplies>();
  auto [events_tx, events_rx] = make_channel<SessionEvent>();
  auto progress = std::make_shared<ProgressSlot>();
  if (hooks.progress_hook) progress->install(hooks.progress_hook);

  auto handle = std::make_shared<SessionHandle>(shared_writer, pending, std::move(connection), progress,
                                                outcome.peer_hello.caps, local_caps(effective_caps(hooks), config.role),
                                                hooks.reply_timeout.value_or(kReplyTimeout), outcome.connection_rank);
  install_family_handlers(handle->handlers, hooks.handlers);
  handle->clip_pull_allowed.set(hooks.clip_pull_allowed);
  handle->clip_unavailable.store(hooks.clip_unavailable);
  handle->first_data_hook.set(hooks.first_data_hook);
  // A clipboard image goes to the phone through the file sender; the host may
  // put another sender in the slot from session_bound.
  handle->clip_file_sender.set(send_clip_file);

  // The thread waits for session_bound, so what the hook installs sees every
  // frame; and session_bound is called only for a session whose thread runs.
  std::promise<void> go;
  ReaderState state{std::move(events_tx),
                    outcome.peer_hello.name,
                    config,
                    std::move(reader),
                    handle,
                    shared_writer,
                    pending,
                    progress,
                    outcome.peer_static};
  try {
    if (hooks.start_reader) {
      // Shared, so that the reader is a copyable callable.
      hooks.start_reader([state = std::make_shared<ReaderState>(std::move(state)), bound = go.get_future().share()] {
        bound.wait();
        session_thread_main(std::move(*state));
      });
    } else {
      std::thread([state = std::move(state), bound = go.get_future()]() mutable {
        platform::set_current_thread_name("velkrin-session");
        bound.wait();
        session_thread_main(std::move(state));
      }).detach();
    }
  } catch (const std::system_error& e) {
    handle->connection().shutdown();
    close_pending_replies(*pending);
    return std::unexpected(wire::ProtocolError::io(e.code()));
  }

  const bool just_paired = pairing.has_value();
  if (hooks.session_bound) {
    try {
      hooks.session_bound(outcome.peer_static, outcome.peer_hello.name, outcome.mode, handle, just_paired);
    } catch (...) {
      // The host's hook has no say over the session.
    }
  }
  go.set_value();

  AcceptedSession accepted;
  accepted.events = std::move(events_rx);
  accepted.peer_name = outcome.peer_hello.name;
  accepted.pairing = std::move(pairing);
  accepted.elapsed = elapsed;
  accepted.handshake_time = handshake_time;
  accepted.session = std::move(handle);
  accepted.peer_static = outcome.peer_static;
  accepted.handshake_hash = outcome.handshake_hash;
  accepted.local_static = outcome.local_static;
  accepted.mode = outcome.mode;
  return accepted;
}

}  // namespace velkrin::session
