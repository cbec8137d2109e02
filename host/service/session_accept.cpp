#include "host/service/session_accept.h"

#include <charconv>
#include <system_error>
#include <thread>

#include "core/identity/clock.h"
#include "core/identity/device_id.h"
#include "core/log/log.h"
#include "core/pairing/security_words.h"
#include "core/session/send_path.h"
#include "host/edit/edit_link.h"
#include "host/edit/edit_manager.h"
#include "host/pairing/pairing_window_host.h"
#include "host/service/host_log.h"
#include "host/service/receive_worker.h"
#include "host/service/session_progress.h"
#include "host/service/start_host.h"
#include "platform/thread_name.h"

namespace velkrin::host {

namespace {

// The number in "[reopens=N]" of a message: decimal digits after an optional
// "+", closed by "]", within 32 bits.
std::optional<std::uint32_t> reopens_in(std::string_view message) {
  constexpr std::string_view kOpen = "[reopens=";
  const auto at = message.find(kOpen);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = message.substr(at + kOpen.size());
  const auto close = rest.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view digits = rest.substr(0, close);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<std::string> pin_of_open_window(pairing::PairingSlot& slot) {
  auto guard = slot.lock();
  if (!guard->has_value()) return std::nullopt;
  return std::string((*guard)->pin.text());
}

void announce(Host& host) {
  if (host.announce) host.announce();
}

// Failed handshakes come as fast as a stranger opens connections: each kind
// (code and reason word, never the text, which may carry values the peer
// chose) from each address is logged once a minute with the count of those
// left out. Never destroyed: detached connection threads may still log while
// the process's statics are torn down.
log::RepeatGate& failed_session_gate() {
  static auto& gate = *new log::RepeatGate;
  return gate;
}

void on_failed(Host& host, const wire::ProtocolError& error, const std::string& address) {
  const bool stranger = !host.phone_addresses->contains(address);
  const std::string kind = session_failure_kind(error);
  if (const auto left_out = failed_session_gate().admit(kind, address, log::RepeatGate::Clock::now())) {
    const std::string text = "session error: " + error.display();
    const auto budget = stranger ? log::Budget::stranger : log::Budget::own;
    if (*left_out == 0) {
      log::event(log::Level::warn, kHostLogTarget, text, {{"peer", address}}, budget);
    } else {
      log::event(log::Level::warn, kHostLogTarget, text, {{"peer", address}, {"repeated", *left_out}}, budget);
    }
  }
  auto& slot = *host.session_settings().pairing_slot;
  const auto marker = host.pairing ? host.pairing->take_last_core_reopen() : std::nullopt;

  if ((error.is_protocol() || error.is_remote()) && error.code() == wire::ErrorCode::PairingFailed) {
    bool core_renewed = false;
    {
      auto guard = slot.lock();
      core_renewed = guard->has_value() && marker && *marker == (*guard)->generation;
    }
    if (!core_renewed) {
      std::optional<pairing::PairingWindow> renewed;
      {
        auto guard = slot.lock();
        const auto& clock = identity::steady_clock();
        if (guard->has_value() && !(*guard)->expired(clock.now())) renewed = pairing::reopen_pairing_window(**guard, clock);
      }
      if (renewed && host.pairing) {
        host_log(log::Level::info, "pairing failed: fresh code");
        host.pairing->open_pairing_window(std::move(*renewed));
      }
    }
  }

  auto pin = pin_of_open_window(slot);
  auto event = session_error_event(error, pin);
  event.address = address;
  event.stranger = stranger;
  // The host still showed a window the core has closed (its renewals used
  // up): of several failing connections only the first reports it.
  if (!pin && host.pairing && host.pairing->take_pairing_open()) {
    announce(host);
    host_log(log::Level::info, "pairing closed: no code open (core's reopen cap); the user can open a new one",
             {{"reason", "failed"}, {"code", std::uint64_t{event.code}}});
    host.emit(events::PairingClosed{"failed"});
  }
  host.emit(std::move(event));
}

// The saved versions the phone has not received yet go to it as soon as it is
// back, on a thread of their own: each is a whole file transfer.
void start_edit_resend(const std::shared_ptr<EditManager>& edit, const std::shared_ptr<session::SessionHandle>& session,
                       const std::string& peer_id) {
  try {
    std::thread([edit, session, peer_id] {
      platform::set_current_thread_name("edit-resend");
      edit->resend_pending_edits(peer_id, edit::session_edit_link(session));
    }).detach();
  } catch (const std::system_error& e) {
    // The phone's list of its edit sessions, or the next save, sends them.
    host_log(log::Level::warn, "edit resend not started", {{"peer", peer_id}, {"error", e.what()}});
  }
}

void on_accepted(const std::shared_ptr<Host>& host, session::AcceptedSession accepted) {
  const std::string peer_id = identity::device_id_text_for_key(accepted.peer_static);
  session::EventReceiver events = std::move(accepted.events);
  const std::string mode = std::string(session_mode_name(accepted.mode));
  auto outcome = std::move(accepted.pairing);
  const std::string phrase =
      outcome ? pairing::security_words_text(outcome->words)
              : pairing::security_words_text(pairing::security_words(accepted.local_static, accepted.peer_static));
  const std::string name = outcome ? outcome->device.name : accepted.peer_name;

  auto live = std::make_shared<LiveSession>();
  live->name = name;
  live->session = accepted.session;
  live->session_number = host->tables.session_counter.fetch_add(1);
  live->mode = accepted.mode;
  live->peer_static = accepted.peer_static;

  // A session whose handling ran late (its pairing finished while the phone
  // had already connected again) is older than the entry it finds: the newer
  // session stays, and the late one is closed instead.
  std::shared_ptr<LiveSession> old;
  bool superseded = false;
  {
    std::lock_guard lock(host->tables.live_mutex);
    auto& entry = host->tables.live[peer_id];
    superseded = entry && entry->session && entry->session->connection_rank > accepted.session->connection_rank;
    if (!superseded) old = std::exchange(entry, live);
  }
  // The new entry is in place first, so a connected phone is never missing
  // from the table; closing may wait for the old session's write lock.
  if (old && old->session) session::close_session(*old->session);
  old.reset();
  if (superseded) session::close_session(*accepted.session);

  host_log(log::Level::info, "session up", {{"peer", peer_id}, {"mode", mode}});
  if (superseded) host_log(log::Level::info, "session superseded by a newer one", {{"peer", peer_id}});
  if (!superseded) spawn_link_probe(peer_id);
  if (!outcome) {
    if (!superseded) host->emit(events::Connected{peer_id, name, mode});
  } else {
    const auto started = host->pairing ? host->pairing->pairing_started_at() : std::nullopt;
    const std::string_view how = accepted.mode == session::SessionMode::qr_pairing    ? "qr"
                                 : accepted.mode == session::SessionMode::pin_pairing ? "pin"
                                                                                      : "other";
    if (started) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(identity::steady_clock().now() - *started);
      host_log(log::Level::info, "pairing done",
               {{"mode", how},
                {"ms", static_cast<std::uint64_t>(std::max<std::int64_t>(0, ms.count()))},
                {"start", "window_open"}});
    } else {
      host_log(log::Level::info, "pairing done", {{"mode", how}, {"ms", "unknown"}, {"start", "window_open"}});
    }
    {
      auto guard = host->session_settings().pairing_slot->lock();
      guard->reset();
    }
    if (host->pairing) host->pairing->take_pairing_open();
    announce(*host);
    host_log(log::Level::info, "pairing closed", {{"reason", "paired"}});
    host->emit(events::PairingClosed{"paired"});
    host->emit(events::Paired{peer_id, name, mode, phrase});
  }

  if (!superseded && host->edit) start_edit_resend(host->edit, accepted.session, peer_id);
  {
    std::lock_guard lock(host->tables.nearby_mutex);
    host->tables.nearby.erase(peer_id);
  }
  if (!superseded) {
    std::vector<NetworkLink> links;
    {
      std::lock_guard lock(host->links_mutex);
      links = host->links;
    }
    send_session_link(*host, peer_id, *live, links);
  }

  ReceiveContext ctx{std::move(events), name, peer_id, std::chrono::steady_clock::now(), host, accepted.session,
                     live->session_number};
  try {
    std::thread([ctx = std::move(ctx)]() mutable {
      platform::set_current_thread_name("receive-worker");
      receive_worker(std::move(ctx));
    }).detach();
  } catch (const std::system_error& e) {
    // Without its worker nobody would ever take the session out of the
    // table: end it now, as if it had closed.
    host_log(log::Level::error, "receive worker not started", {{"peer", peer_id}, {"error", e.what()}});
    session::close_session(*accepted.session);
    ReceiveContext gone{{}, name, peer_id, std::chrono::steady_clock::now(), host, accepted.session,
                        live->session_number};
    end_session(gone, "receive worker not started");
  }
}

}  // namespace

std::string_view session_mode_name(session::SessionMode mode) {
  switch (mode) {
    case session::SessionMode::qr_pairing:
      return "PairQr";
    case session::SessionMode::pin_pairing:
      return "PairPin";
    case session::SessionMode::reconnect_ik:
      return "ReconnectIk";
    case session::SessionMode::reconnect_xx:
      return "ReconnectXx";
    case session::SessionMode::media_stream:
      break;
  }
  return "MediaStream";
}

events::SessionError session_error_event(const wire::ProtocolError& error, std::optional<std::string> pin) {
  events::SessionError out;
  out.error = error.display();
  out.code = error.numeric_code();
  if (const auto* io = std::get_if<wire::IoErr>(&error.variant())) {
    out.reason = std::string(wire::reason_word_for_io(io->ec));
  } else if (error.is_protocol() || error.is_remote()) {
    if (auto word = wire::reason_word_of(error.message())) out.reason = std::string(*word);
  }
  out.pin = std::move(pin);
  if (error.is_remote() && out.reason == "peer_store_failed") out.reopens = reopens_in(error.message());
  return out;
}

std::string session_failure_kind(const wire::ProtocolError& error) {
  std::string kind = std::to_string(error.numeric_code());
  if (const auto* io = std::get_if<wire::IoErr>(&error.variant())) {
    kind.append(":").append(wire::reason_word_for_io(io->ec));
  } else if (error.is_protocol() || error.is_remote()) {
    if (auto word = wire::reason_word_of(error.message())) kind.append(":").append(*word);
  }
  if (error.is_remote()) kind.append(":remote");
  return kind;
}

void on_session_loop(const std::weak_ptr<Host>& weak, AcceptOutcome outcome, const std::string& address) {
  auto host = weak.lock();
  if (!host) return;
  if (!outcome) {
    on_failed(*host, outcome.error(), address);
    return;
  }
  on_accepted(host, std::move(*outcome));
}

}  // namespace velkrin::host
