/*
 * Turns what the HTTPS routes report into host events. A notice sent through the closure from
 * make_upload_channel waits in the channel until the reporter thread takes it and passes it to
 * on_https_upload, which branches on its type. report_blob_progress is outside that path and emits
 * directly on its caller's thread. The two meet at the end of an upload: progress stays silent for
 * a final request that went well, so that the notice alone yields the event with done set.
 */
#include "host/service/https_uploads.h"

#include <system_error>
#include <thread>

#include "core/log/log.h"
#include "core/session/channel.h"
#include "host/service/peers.h"
#include "host/service/receive_worker.h"
#include "platform/thread_name.h"

namespace velkrin::host {

namespace {

constexpr std::string_view kUploadsLogTarget = "velkrin_host::host";

// Gives a missing principal the same "?" that principal_name returns for an unknown id, so the
// event's id and name agree.
std::string peer_id_of(const std::optional<std::string>& principal) { return principal.value_or("?"); }

}  // namespace

void on_https_upload(Host& host, const blob::BlobNotice& notice) {
  if (const auto* text = std::get_if<blob::TextNotice>(&notice)) {
    const std::string peer = peer_id_of(text->principal);
    // Sanitised before logging because the log records whether any HTML is left; the event then
    // takes the value by move. The log gets the text's size, not the text.
    auto html = sanitize_html_opt(text->html);
    log::event(log::Level::info, kUploadsLogTarget, "text via https",
               {{"peer", peer}, {"bytes", static_cast<std::uint64_t>(text->text.size())}, {"formatted", html.has_value()}});
    host.emit(events::Text{peer, principal_name(host, peer), text->text, "https", std::move(html)});
  } else if (const auto* upload = std::get_if<blob::UploadNotice>(&notice)) {
    const std::string peer = peer_id_of(upload->principal);
    log::event(log::Level::info, kUploadsLogTarget, "blob upload complete",
               {{"peer", peer}, {"id", upload->id}, {"bytes", upload->len}});
    // The notice carries one length, which serves as both stored and total: a 5-byte upload
    // reports 5 of 5. Rate and elapsed time keep their defaults.
    events::BlobProgress done;
    done.peer_id = peer;
    done.peer = principal_name(host, peer);
    done.id = upload->id;
    done.stored = upload->len;
    done.total = upload->len;
    done.status = 200;
    done.done = true;
    host.emit(std::move(done));
  } else if (const auto* link = std::get_if<blob::OpenNotice>(&notice); link && host.open_state) {
    // The same decision as on a session; nothing is answered over HTTPS.
    std::optional<open::Peer> peer;
    // Works on a copy, so the trust-store lock is free again before the decision is asked. The
    // peer stays empty for a missing principal, an unknown id, a revoked device or a role other
    // than 1.
    for (const auto& d : paired_devices(host)) {
      if (link->principal && d.device_id == *link->principal && !d.revoked && d.role == 1) {
        peer = open::Peer{d.device_id, d.name};
      }
    }
    // Asked even with an empty peer, so that a refusal has a code to log. The branch below
    // dereferences peer, so the decision must return neither open_now nor ask for an empty one.
    const auto start = host.open_state->open_request_start(
        peer, families::OpenRequest{0, link->url, std::nullopt, std::nullopt}, std::chrono::steady_clock::now());
    if (start.kind == open::OpenStart::Kind::open_now || start.kind == open::OpenStart::Kind::ask) {
      try {
        // The detached thread holds its own copies of the state pointer, peer and URL, because the
        // notice lives only until this handler returns.
        std::thread([state = host.open_state, p = *peer, url = link->url] {
          platform::set_current_thread_name("open-link");
          state->open_link(p, url, "https");
        }).detach();
      } catch (const std::system_error& e) {
        // Without a thread of its own the link is handled here; the next
        // upload notice waits for it.
        log::warn("open on PC thread not started", {{"error", e.what()}});
        host.open_state->open_link(*peer, link->url, "https");
      }
    } else {
      log::info("open on PC refused", {{"peer", peer ? peer->name : std::string("?")},
                                       {"kind", "url"},
                                       {"result", families::word_of(start.code)}});
    }
  }
}

UploadChannel make_upload_channel() {
  auto [tx, rx] = session::make_channel<blob::BlobNotice>();
  // All copies of the closure share one sending end. It goes when the last copy does, which lets
  // the reporter's loop finish.
  auto shared = std::make_shared<session::Sender<blob::BlobNotice>>(std::move(tx));
  return {[shared](blob::BlobNotice notice) { (void)shared->send(std::move(notice)); }, std::move(rx)};
}

bool spawn_upload_reporter(session::Receiver<blob::BlobNotice> receive, std::weak_ptr<Host> weak) {
  try {
    // The receiver moves into the thread's closure, so if the start fails it is destroyed along
    // with the notices waiting in it.
    std::thread([rx = std::move(receive), weak = std::move(weak)]() mutable {
      platform::set_current_thread_name("velkrin-uploads");
      while (auto notice = rx.recv()) {
        auto host = weak.lock();
        if (!host) return;
        on_https_upload(*host, *notice);
      }
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    log::error("upload reporter not started", {{"error", e.what()}});
    return false;
  }
}

void report_blob_progress(Host& host, const UploadProgress& p) {
  if (!p.principal) return;
  // A request without a status yet counts as not failed.
  const bool failed = p.status && *p.status != 200;
  if (p.done && p.final && !failed) return;
  events::BlobProgress out;
  out.peer_id = *p.principal;
  out.peer = principal_name(host, *p.principal);
  out.id = p.id;
  // For a request from 1,000,000 to 1,500,000 that ends with 409, stored goes back to 1,000,000,
  // while the rate below still counts the 500,000 bytes moved.
  out.stored = failed ? p.start : p.stored;
  if (p.final) out.total = p.total;
  const double secs = std::chrono::duration<double>(p.elapsed).count();
  // Both guards matter: zero elapsed time would divide by zero, and a stored value below start
  // would wrap around in the unsigned subtraction.
  out.rate_bps = secs > 0 ? static_cast<double>(p.stored > p.start ? p.stored - p.start : 0) / secs : 0.0;
  out.elapsed_ms = p.elapsed.count() > 0
                       ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(p.elapsed).count())
                       : 0;
  if (p.done) out.status = p.status;
  // Stays false even when the request has ended; on_https_upload is what sends true.
  out.done = false;
  host.emit(std::move(out));
}

}  // namespace velkrin::host
