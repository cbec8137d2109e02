#pragma once
// The one listener on the session port. One thread accepts connections and
// watches all of them, without a thread each, until their first bytes decide
// where they go (peeked, never consumed): the stream-socket handler (a
// preamble "VKX" with mode 5 and the whole stream hello) or the session
// responder (a reconnect's preamble with its whole first handshake message,
// or any other eight bytes, which the responder answers at once). Only then
// does a connection get a thread.
//
// Strangers can reach this port, so what a connection may hold before it has
// proved anything is bounded: connections still waiting here are capped per
// address and in total, the oldest giving way to a newcomer; an address that
// opens connections faster than its rate has the surplus closed at once;
// handshakes run in a fixed number of places, of which one address may hold
// only its share, the address holding the most giving way when all are
// taken; and a connection that has not decided within the sniffing
// time-out is closed here, unanswered, as one whose preamble never came.
// Addresses where a paired phone proved itself lately (PhoneAddresses) have
// places of their own at both steps, which strangers never take, and a
// handshake whose first message proved a trusted key leaves the strangers'
// count at once: no newcomer can make it give way.
//
// The responder, its configuration and the handler set belong to the session
// runtime; the listener only copies and passes them. It is written over their
// types so that it does not depend on the runtime:
//   Config        copied once per connection (owned fields cloned, shared
//                 references shared)
//   HandlerSet    a fresh one per connection, from the handler-set source
//   SessionResult what accept_session gives (a live session or its error); the
//                 on-session callable receives it
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/bytes.h"
#include "host/admission/admission.h"
#include "host/admission/phone_addresses.h"
#include "platform/tcp_socket.h"
#include "platform/thread_name.h"

namespace velkrin::host {

// Takes ownership of a socket whose first queued bytes are a mode-5 preamble
// and runs the stream on the calling thread; closes the socket when it returns.
using StreamSocketHandler = std::function<void(platform::TcpSocket)>;

inline constexpr std::chrono::milliseconds kSniffTimeout{10'000};
inline constexpr std::chrono::milliseconds kSniffPoll{2};

struct SniffOptions {
  // The longest a connection may wait here for its first bytes to decide,
  // from its accept; it is closed when they have not. Also the socket's
  // receive time-out, left set when it is handed on.
  std::chrono::milliseconds timeout = kSniffTimeout;
  // The first pause between peeks while part of what is awaited has arrived;
  // it doubles, up to kSniffPollMax, while nothing more comes.
  std::chrono::milliseconds poll = kSniffPoll;
};

inline constexpr std::chrono::milliseconds kSniffPollMax{64};
// Handshakes (accept_session up to its return) that run at once, and how many
// of them one address may hold. An XX handshake holds its place for a round
// trip: with more places than there are addresses flooding, the address
// holding the most always has one more than a phone's, so the phone's place
// is never the one that gives way.
inline constexpr std::size_t kHandshakeSlots = 64;
inline constexpr std::size_t kHandshakeSlotsPerAddress = 4;
// Places beside those, for connections from paired phones' addresses.
inline constexpr std::size_t kHandshakeReservedSlots = 16;

enum class SniffVerdict { wait, stream_socket, session };

// What the bytes queued so far call for, given whether stream sockets are
// served: fewer than 8 bytes wait; "VKX" with mode 5 (any version) is a stream
// socket once its 56-byte hello is there; a reconnect preamble (version 0,
// mode 3 or 4, reserved bytes 0) waits for its whole first handshake message;
// any other 8 bytes go to the session responder, which answers or refuses
// them without reading more.
SniffVerdict sniff_verdict(ByteView queued, bool streams);
// The most bytes sniff_verdict looks at.
inline constexpr std::size_t kSniffMaxBytes = 8 + 2 + 65535;

// The places where handshakes run. A connection takes one before its
// accept_session starts and leaves it when that returns. When its address
// holds its share already, that address's oldest holder gives way; when all
// places are taken, the oldest holder of the address holding the most does
// (first_to_give_way): its connection is shut down, so that its handshake
// fails at its next read or write. Reserved holders (from a paired phone's
// address) have `reserved` places of their own; a holder that proved a
// trusted key no longer counts and never gives way. Any thread.
class HandshakeSlots {
 public:
  using Ticket = std::uint64_t;
  HandshakeSlots(std::size_t capacity, std::size_t per_address, std::size_t reserved = kHandshakeReservedSlots)
      : limits_{.max_unproven = std::max<std::size_t>(capacity, 1),
                .max_unproven_per_address = std::max<std::size_t>(per_address, 1),
                .max_reserved = std::max<std::size_t>(reserved, 1)} {}

  // Keeps a duplicate of the socket to shut it down with. With evict false a
  // set with no place for the address refuses instead. nullopt: no place, or
  // no duplicate.
  std::optional<Ticket> enter(const platform::TcpSocket& socket, const std::string& address, bool evict,
                              bool reserved = false);
  // The holder proved a trusted key: it keeps its place until it leaves.
  // Nothing when it gave way meanwhile.
  void prove(Ticket ticket);
  // Nothing when the holder gave way meanwhile.
  void leave(Ticket ticket);
  std::size_t held() const;

 private:
  mutable std::mutex mutex_;
  AdmissionLimits limits_;
  Ticket next_ = 0;                                // guarded by mutex_
  std::map<Ticket, platform::TcpSocket> holders_;  // guarded by mutex_
  UnprovenSet by_address_;                         // guarded by mutex_
};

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

// Whether a failed accept says the listening socket itself is gone
// (closed, shut down, never listening): nothing will ever be accepted on it
// again, so the loop ends instead of retrying. Anything else (no descriptors,
// no memory, an aborted connection) may pass and is retried after a pause.
bool listener_gone(std::error_code error);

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

  platform::TcpListener listener;  // bound and listening; the loop makes it non-blocking
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Connections accepted whose sniffing or handshake has not finished.
  std::shared_ptr<std::atomic<std::size_t>> in_flight = std::make_shared<std::atomic<std::size_t>>(0);
  Config config;
  std::shared_ptr<const typename Seams::AcceptSession> accept_session;
  std::shared_ptr<const typename Seams::OnSession> on_session;
  std::shared_ptr<const typename Seams::HandlerSetSource> handler_set_source;
  std::shared_ptr<const typename Seams::StreamHandlerOf> stream_handler_of;
  SniffOptions sniff;
  // Connections still being sniffed, and new ones per address.
  AdmissionLimits admission;
  std::size_t handshake_slots = kHandshakeSlots;
  std::size_t handshake_slots_per_address = kHandshakeSlotsPerAddress;
  std::size_t handshake_reserved_slots = kHandshakeReservedSlots;
  // Where paired phones proved themselves lately; none: every address is a
  // stranger's. A connection whose handshake proves a trusted key adds its
  // address.
  std::shared_ptr<PhoneAddresses> phone_addresses;
};

// Built for a connection when it is handed on, and moved into its thread;
// dropping it closes the socket if nobody took it.
template <typename Config, typename HandlerSet, typename SessionResult>
struct ConnectionContext {
  using Seams = ListenerSeams<Config, HandlerSet, SessionResult>;

  platform::TcpSocket socket;
  Config config;
  HandlerSet handlers;
  std::shared_ptr<std::atomic<std::size_t>> in_flight;
  std::shared_ptr<const typename Seams::AcceptSession> accept_session;
  std::shared_ptr<const typename Seams::OnSession> on_session;
  std::shared_ptr<HandshakeSlots> slots;
  HandshakeSlots::Ticket ticket = 0;
  std::string address;
  std::shared_ptr<PhoneAddresses> phone_addresses;
};

// Body of a session connection's thread: accept_session, then (its place
// given back) the on-session callable with its result, then the in-flight count.
// A Config with a `peer_proven` callable gets one that takes the connection
// out of the strangers' places and notes its address as a phone's.
template <typename Config, typename HandlerSet, typename SessionResult>
void run_session_connection(ConnectionContext<Config, HandlerSet, SessionResult> ctx) {
  if constexpr (requires(Config& c) { c.peer_proven = std::function<void()>{}; }) {
    ctx.config.peer_proven = [slots = ctx.slots, ticket = ctx.ticket, phones = ctx.phone_addresses,
                              address = ctx.address] {
      slots->prove(ticket);
      if (phones) phones->note(address);
    };
  }
  SessionResult result = (*ctx.accept_session)(std::move(ctx.socket), ctx.config, std::move(ctx.handlers));
  ctx.slots->leave(ctx.ticket);
  // Counted until the on-session callable is done: a quit that waits for the
  // count must not find the new session being set up behind it.
  if (ctx.on_session && *ctx.on_session) (*ctx.on_session)(std::move(result));
  ctx.in_flight->fetch_sub(1);
}

namespace detail {

// The listener thread's state: the connections it is still sniffing.
template <typename Config, typename HandlerSet, typename SessionResult>
class Sniffer {
 public:
  using Context = ListenerContext<Config, HandlerSet, SessionResult>;
  using Clock = std::chrono::steady_clock;

  explicit Sniffer(Context ctx)
      : ctx_(std::move(ctx)),
        slots_(std::make_shared<HandshakeSlots>(ctx_.handshake_slots, ctx_.handshake_slots_per_address,
                                                ctx_.handshake_reserved_slots)),
        rate_(ctx_.admission.new_per_second_per_address, ctx_.admission.new_burst_per_address),
        scratch_(kSniffMaxBytes) {}

  ~Sniffer() {
    ctx_.in_flight->fetch_sub(waiting_.size());
    waiting_.clear();
  }

  static constexpr std::chrono::seconds kIdleWait{10};

  void run() {
    // A closed listener has nothing to wait on: waiting would only time out
    // again and again.
    if (!ctx_.listener.valid()) return;
    // Without it a connection reset between the wake-up and accept could
    // block the loop; if it fails, accept still works, only less safely.
    (void)ctx_.listener.set_nonblocking(true);
    std::vector<const platform::TcpSocket*> watched;
    std::vector<UnprovenSet::Id> watched_ids;
    std::vector<std::uint8_t> ready;
    for (;;) {
      if (ctx_.stop->load()) return;
      auto now = Clock::now();
      // Connections with nothing queued wait in the system for their first
      // bytes; those with part of a preamble are looked at on their timers.
      watched.clear();
      watched_ids.clear();
      // With nothing to look at, the wait is on the listener alone: a stop
      // comes with a connection that wakes it (request_listener_stop), and
      // the long bound only catches a stop whose connection could not be made.
      auto wake = now + kIdleWait;
      for (auto& [id, w] : waiting_) {
        wake = std::min(wake, w.deadline);
        if (w.seen == 0) {
          watched.push_back(&w.socket);
          watched_ids.push_back(id);
        } else {
          wake = std::min(wake, w.next_peek);
        }
      }
      const bool accepting = now >= accept_paused_until_;
      if (!accepting) wake = std::min(wake, accept_paused_until_);
      ready.assign(watched.size(), 0);
      const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(std::max(wake - now, Clock::duration::zero()));
      auto woke = platform::wait_readable(accepting ? &ctx_.listener : nullptr, watched, ready, timeout);
      if (!woke) {
        // A wait that keeps failing (too many descriptors to watch, no
        // memory) must not turn into a busy loop: the same growing pause as
        // failed accepts.
        std::this_thread::sleep_for(wait_backoff_.after_failure());
        continue;
      }
      wait_backoff_.reset();
      if (*woke && !accept_some()) return;
      now = Clock::now();
      for (std::size_t i = 0; i < watched_ids.size(); ++i) {
        if (ready[i]) examine(watched_ids[i], now);
      }
      std::vector<UnprovenSet::Id> due;
      std::vector<UnprovenSet::Id> expired;
      for (auto& [id, w] : waiting_) {
        if (now > w.deadline) {
          expired.push_back(id);
        } else if (w.seen != 0 && now >= w.next_peek) {
          due.push_back(id);
        }
      }
      for (auto id : expired) drop(id);
      for (auto id : due) examine(id, now);
    }
  }

 private:
  struct Waiting {
    platform::TcpSocket socket;
    std::string address;
    Clock::time_point deadline;
    std::size_t seen = 0;  // bytes queued at the last look
    Clock::time_point next_peek{};
    std::chrono::milliseconds pause{};
    std::optional<HandlerSet> handlers;
  };

  // Takes the pending connections, all of them while they keep coming (up to
  // a bound, so that those waiting are looked at too): a full backlog would
  // drop a phone's connection attempt for a second or more. False when the
  // stop flag was found set.
  bool accept_some() {
    for (int i = 0; i < 4096; ++i) {
      auto accepted = ctx_.listener.accept();
      if (ctx_.stop->load()) return false;  // `accepted` closes with this scope
      if (!accepted) {
        // A listener that is gone ends the loop: every later accept would
        // fail the same way.
        if (listener_gone(accepted.error())) return false;
        // Nothing pending after a success is the normal end. A failure at the
        // first try may last (no descriptors left): pause accepting so that
        // the loop does not spin, while the waiting connections go on.
        if (i == 0) accept_paused_until_ = Clock::now() + backoff_.after_failure();
        return true;
      }
      backoff_.reset();
      admit(std::move(*accepted));
    }
    return true;
  }

  void admit(platform::TcpSocket socket) {
    const auto now = Clock::now();
    const std::string address = address_of(socket.peer_address().value_or(""));
    if (!rate_.allow(address, now)) return;  // refused: closed unread
    const bool reserved = is_phone_address(address);
    while (auto victim = first_to_give_way(unproven_, address, ctx_.admission, reserved)) drop(*victim);
    (void)socket.set_recv_timeout(ctx_.sniff.timeout);
    const auto id = next_id_++;
    unproven_.add(id, address, reserved);
    Waiting w{std::move(socket), address, now + ctx_.sniff.timeout, 0, {}, ctx_.sniff.poll, std::nullopt};
    waiting_.emplace(id, std::move(w));
    ctx_.in_flight->fetch_add(1);
  }

  bool is_phone_address(const std::string& address) const {
    return ctx_.phone_addresses && ctx_.phone_addresses->contains(address);
  }

  void drop(UnprovenSet::Id id) {
    unproven_.remove(id);
    if (waiting_.erase(id) != 0) ctx_.in_flight->fetch_sub(1);
  }

  HandlerSet& handlers_of(Waiting& w) {
    if (!w.handlers) {
      w.handlers.emplace(ctx_.handler_set_source && *ctx_.handler_set_source ? (*ctx_.handler_set_source)()
                                                                             : HandlerSet{});
    }
    return *w.handlers;
  }

  StreamSocketHandler stream_handler_of(Waiting& w) {
    if (!ctx_.stream_handler_of || !*ctx_.stream_handler_of) return {};
    return (*ctx_.stream_handler_of)(handlers_of(w));
  }

  void examine(UnprovenSet::Id id, Clock::time_point now) {
    auto it = waiting_.find(id);
    if (it == waiting_.end()) return;
    Waiting& w = it->second;
    auto n = w.socket.peek(scratch_);
    if (!n && n.error() == std::errc::operation_would_block) {
      // Woken without bytes: looked at again later, never waited for on this
      // thread, which every other connection needs.
      w.next_peek = now + w.pause;
      return;
    }
    if (!n || *n == 0) {
      // The peer is gone or the connection broke: the responder reports it,
      // but only where a place is free; it is answered nothing either way.
      return hand_to_session(id, false);
    }
    const ByteView queued(scratch_.data(), *n);
    const bool maybe_stream = *n >= 8 && queued[0] == 'V' && queued[1] == 'K' && queued[2] == 'X' && queued[5] == 5;
    const bool streams = maybe_stream && static_cast<bool>(stream_handler_of(w));
    switch (sniff_verdict(queued, streams)) {
      case SniffVerdict::session:
        return hand_to_session(id, true);
      case SniffVerdict::stream_socket:
        return hand_to_stream(id);
      case SniffVerdict::wait:
        break;
    }
    if (*n > w.seen) {
      w.pause = ctx_.sniff.poll;
    } else {
      w.pause = std::min(w.pause * 2, kSniffPollMax);
    }
    w.seen = *n;
    w.next_peek = now + w.pause;
  }

  void hand_to_session(UnprovenSet::Id id, bool evict) {
    auto it = waiting_.find(id);
    Waiting& w = it->second;
    const auto ticket = slots_->enter(w.socket, w.address, evict, is_phone_address(w.address));
    if (!ticket) return drop(id);
    ConnectionContext<Config, HandlerSet, SessionResult> conn{
        std::move(w.socket), ctx_.config,  std::move(handlers_of(w)), ctx_.in_flight, ctx_.accept_session,
        ctx_.on_session,     slots_,       *ticket,                    w.address,     ctx_.phone_addresses};
    unproven_.remove(id);
    waiting_.erase(it);  // still in flight, now on its own thread
    try {
      std::thread([c = std::move(conn)]() mutable {
        platform::set_current_thread_name("session-conn");
        run_session_connection<Config, HandlerSet, SessionResult>(std::move(c));
      }).detach();
    } catch (const std::system_error& e) {
      // No thread to run it: the connection is dropped (and closed) here.
      slots_->leave(*ticket);
      ctx_.in_flight->fetch_sub(1);
      log_connection_thread_failed(e.what());
    }
  }

  void hand_to_stream(UnprovenSet::Id id) {
    auto it = waiting_.find(id);
    StreamSocketHandler handler = stream_handler_of(it->second);
    platform::TcpSocket socket = std::move(it->second.socket);
    unproven_.remove(id);
    waiting_.erase(it);
    ctx_.in_flight->fetch_sub(1);
    try {
      std::thread([h = std::move(handler), s = std::move(socket)]() mutable {
        platform::set_current_thread_name("listener-conn");
        h(std::move(s));
      }).detach();
    } catch (const std::system_error& e) {
      log_connection_thread_failed(e.what());
    }
  }

  Context ctx_;
  std::shared_ptr<HandshakeSlots> slots_;
  ConnectionRate rate_;
  UnprovenSet unproven_;
  std::map<UnprovenSet::Id, Waiting> waiting_;  // by age
  UnprovenSet::Id next_id_ = 0;
  std::vector<std::uint8_t> scratch_;
  AcceptBackoff backoff_;
  AcceptBackoff wait_backoff_;
  Clock::time_point accept_paused_until_{};
};

}  // namespace detail

// Body of the listener thread: returns when an accept returns with the stop
// flag set (closing the connection it may have brought and those still being
// sniffed), or at once when the listener is closed or gone (listener_gone).
template <typename Config, typename HandlerSet, typename SessionResult>
void accept_loop(ListenerContext<Config, HandlerSet, SessionResult> ctx) {
  detail::Sniffer<Config, HandlerSet, SessionResult>(std::move(ctx)).run();
}

}  // namespace velkrin::host
