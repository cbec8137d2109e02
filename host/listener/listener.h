#pragma once
// The one listener on the session port. Every accepted connection gets a
// thread of its own, which peeks at the first bytes without consuming them
// and hands the socket either to the stream-socket handler (a preamble "VKX"
// with mode 5) or to the session responder.
//
// The responder, its configuration and the handler set belong to the session
// runtime; the listener only copies and passes them. It is written over their
// types so that it does not depend on the runtime:
//   Config        copied once per connection (owned fields cloned, shared
//                 references shared)
//   HandlerSet    a fresh one per connection, from the handler-set source
//   SessionResult what accept_session gives (a live session or its error); the
//                 on-session callable receives it
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/tcp_socket.h"

namespace velkrin::host {

// Takes ownership of a socket whose first queued bytes are a mode-5 preamble
// and runs the stream on the calling thread; closes the socket when it returns.
using StreamSocketHandler = std::function<void(platform::TcpSocket)>;

inline constexpr std::chrono::milliseconds kSniffTimeout{10'000};
inline constexpr std::chrono::milliseconds kSniffPoll{2};

struct SniffOptions {
  // The socket's receive time-out while sniffing (left set afterwards), and the
  // longest wait for the rest of a partial preamble.
  std::chrono::milliseconds timeout = kSniffTimeout;
  // The pause between peeks while part of a preamble has arrived.
  std::chrono::milliseconds poll = kSniffPoll;
};

enum class SniffVerdict { stream_socket, session };

// Sets the receive time-out (a failure is ignored) and peeks at up to 8 bytes
// until they decide: "VKX" with mode 5 in eight bytes is a stream socket;
// six or more bytes that cannot be one, a peek error (the time-out included),
// a closed peer, or more than `timeout` without a decision is a session.
// Consumes nothing. The connection's own thread.
SniffVerdict sniff_preamble(platform::TcpSocket& socket, const SniffOptions& options);

// The pause after a failed accept: 1 ms doubling to 100 ms while accept keeps
// failing, so that a lasting failure (descriptors exhausted) does not spin.
class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{1};
  static constexpr std::chrono::milliseconds kMax{100};
  // The pause to take after one more failure in a row.
  std::chrono::milliseconds after_failure();
  // After an accept that succeeded.
  void reset() {
    next_ = kFirst;
    failures_ = 0;
  }
  // Failures since the last success.
  std::size_t failures() const { return failures_; }

 private:
  std::chrono::milliseconds next_ = kFirst;
  std::size_t failures_ = 0;
};

// Sets the stop flag, then opens one connection to the listener's address
// (the loopback address in place of 0.0.0.0) so that its blocking accept
// returns; the connection is closed unread. Any thread.
void request_listener_stop(std::atomic<bool>& stop, const std::string& address, std::uint16_t port);

// Waits until the in-flight counter is 0 or `limit` has passed; true when it
// drained.
bool wait_in_flight_drained(const std::atomic<std::size_t>& in_flight,
                            std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

// Logging for the generic code below (kept out of the header's includes).
void log_connection_thread_failed(const std::string& what);

template <typename Config, typename HandlerSet, typename SessionResult>
struct ListenerSeams {
  // accept_session: reads the preamble itself, runs the handshake (and pairing)
  // and owns the socket; runs on the connection's thread.
  using AcceptSession = std::function<SessionResult(platform::TcpSocket, Config, HandlerSet)>;
  using OnSession = std::function<void(SessionResult)>;
  using HandlerSetSource = std::function<HandlerSet()>;
  // The stream-socket handler of a handler set; empty when it has none.
  using StreamHandlerOf = std::function<StreamSocketHandler(const HandlerSet&)>;
};

// Owned by the listener thread; dropping it closes the listening socket.
// accept_session must be set; the other callables may be empty (no handler
// set source: a default HandlerSet; no stream_handler_of: no stream sockets).
template <typename Config, typename HandlerSet, typename SessionResult>
struct ListenerContext {
  using Seams = ListenerSeams<Config, HandlerSet, SessionResult>;

  platform::TcpListener listener;  // bound, listening, blocking
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Connections accepted whose sniffing or handshake has not finished.
  std::shared_ptr<std::atomic<std::size_t>> in_flight = std::make_shared<std::atomic<std::size_t>>(0);
  Config config;
  std::shared_ptr<const typename Seams::AcceptSession> accept_session;
  std::shared_ptr<const typename Seams::OnSession> on_session;
  std::shared_ptr<const typename Seams::HandlerSetSource> handler_set_source;
  std::shared_ptr<const typename Seams::StreamHandlerOf> stream_handler_of;
  SniffOptions sniff;
};

// Built per accepted connection and moved into its thread; dropping it closes
// the socket if nobody took it.
template <typename Config, typename HandlerSet, typename SessionResult>
struct ConnectionContext {
  using Seams = ListenerSeams<Config, HandlerSet, SessionResult>;

  platform::TcpSocket socket;
  Config config;
  HandlerSet handlers;
  std::shared_ptr<std::atomic<std::size_t>> in_flight;
  std::shared_ptr<const typename Seams::AcceptSession> accept_session;
  std::shared_ptr<const typename Seams::OnSession> on_session;
  std::shared_ptr<const typename Seams::StreamHandlerOf> stream_handler_of;
  SniffOptions sniff;
};

// Body of a connection thread: returns when the socket has been handed on and
// its receiver has returned. The in-flight counter is lowered before the
// stream-socket handler runs, or after accept_session returns and before the
// on-session callable runs.
template <typename Config, typename HandlerSet, typename SessionResult>
void sniff_connection(ConnectionContext<Config, HandlerSet, SessionResult> ctx) {
  StreamSocketHandler stream_handler;
  if (ctx.stream_handler_of && *ctx.stream_handler_of) stream_handler = (*ctx.stream_handler_of)(ctx.handlers);

  // Without a stream-socket handler the bytes are not looked at.
  if (stream_handler && sniff_preamble(ctx.socket, ctx.sniff) == SniffVerdict::stream_socket) {
    ctx.in_flight->fetch_sub(1);
    stream_handler(std::move(ctx.socket));
    return;
  }
  SessionResult result = (*ctx.accept_session)(std::move(ctx.socket), ctx.config, std::move(ctx.handlers));
  ctx.in_flight->fetch_sub(1);
  if (ctx.on_session && *ctx.on_session) (*ctx.on_session)(std::move(result));
}

// Body of the listener thread: returns when an accept returns with the stop
// flag set (closing the connection it may have brought).
template <typename Config, typename HandlerSet, typename SessionResult>
void accept_loop(ListenerContext<Config, HandlerSet, SessionResult> ctx) {
  using Connection = ConnectionContext<Config, HandlerSet, SessionResult>;
  AcceptBackoff backoff;
  for (;;) {
    auto accepted = ctx.listener.accept();
    if (ctx.stop->load()) return;  // `accepted` closes with this scope
    if (!accepted) {
      // The error itself is dropped; but errors that repeat at once (no
      // descriptors left, a broken listening socket) must not turn this loop
      // into a busy spin.
      std::this_thread::sleep_for(backoff.after_failure());
      continue;
    }
    backoff.reset();

    Connection conn{std::move(*accepted),
                    ctx.config,
                    ctx.handler_set_source && *ctx.handler_set_source ? (*ctx.handler_set_source)() : HandlerSet{},
                    ctx.in_flight,
                    ctx.accept_session,
                    ctx.on_session,
                    ctx.stream_handler_of,
                    ctx.sniff};
    ctx.in_flight->fetch_add(1);
    try {
      std::thread(
          [c = std::move(conn)]() mutable { sniff_connection<Config, HandlerSet, SessionResult>(std::move(c)); })
          .detach();
    } catch (const std::system_error& e) {
      // No thread to run it: the connection is dropped (and closed) here.
      ctx.in_flight->fetch_sub(1);
      log_connection_thread_failed(e.what());
    }
  }
}

}  // namespace velkrin::host
