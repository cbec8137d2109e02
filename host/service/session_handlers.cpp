/*
 * Builds the callbacks and announced capabilities for one connection from the services the host
 * has at that moment. `build_session_handlers` sets the handlers that need no phone identity at
 * once; the `session_bound` hook adds the rest after the handshake, when the phone's key gives its
 * device id. The callables stored here hold services and sessions weakly and lock them for each
 * call, so neither a session nor a pending reply keeps the host alive. A family's capability and
 * its handler must hang on the same condition, or the phone is offered something nobody answers.
 */
#include "host/service/session_handlers.h"

#include <algorithm>

#include "core/features/senders.h"
#include "core/identity/device_id.h"
#include "core/session/send_path.h"
#include "core/session/session_handle.h"
#include "host/browse/browse_request.h"
#include "host/pairing/pairing_window_host.h"
#include "host/print/print_session.h"
#include "host/service/clipboard_pull.h"
#include "host/service/peers.h"
#include "host/service/session_progress.h"
#include "host/sync/sync_session.h"

namespace velkrin::host {

// The two tables have separate mutexes, and the first is released before the second is taken, so
// they are never held together here. A phone with no recorded end leaves the resume table
// untouched.
void on_session_established(const std::weak_ptr<Host>& weak, const std::string& peer_id,
                            session::SessionHandle& session) {
  auto host = weak.lock();
  if (!host) return;
  const auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> ended;
  {
    std::lock_guard lock(host->tables.last_end_mutex);
    if (auto it = host->tables.last_end.find(peer_id); it != host->tables.last_end.end()) ended = it->second;
  }
  if (ended) {
    // `now` is read before the lock, so another thread may have stored a later end meanwhile; the
    // gap is then zero instead of negative. An end at 100 s and a `now` of 130 s give 30 s, an end
    // at 131 s gives 0.
    const auto gap = now > *ended ? now - *ended : std::chrono::steady_clock::duration::zero();
    std::lock_guard lock(host->tables.resume_mutex);
    host->tables.resume[peer_id] = ResumeRecord{gap, now};
  }
  // The callback is stored in the session and may run long after this call, hence the copied id
  // and the weak host.
  session.progress->install(
      [weak, peer_id](const session::ProgressEvent& notice) { on_session_event(peer_id, weak, notice); });
}

void install_open_handler(const std::weak_ptr<Host>& weak, const std::string& peer_id,
                          session::SessionHandle& session) {
  // Messages of this family other than a request are dropped without an answer, as is a request
  // that arrives once the host or its open state is gone.
  session.handlers.at<families::ExtensionFamily::Open>().set([weak, peer_id](const session::SessionRef& s,
                                                                             families::OpenMsg msg) {
    auto host = weak.lock();
    const auto* req = std::get_if<families::OpenRequest>(&msg);
    if (!host || !host->open_state || !req) return;
    // Paired means a stored phone record that is not revoked, of a phone.
    std::optional<open::Peer> peer;
    // The list is read again for each request, so a phone revoked during a session is no longer
    // found at its next request. An unknown phone is not turned away here: `peer` stays empty and
    // the open state gets the request all the same.
    for (const auto& d : paired_devices(*host)) {
      if (d.device_id == peer_id && !d.revoked && d.role == 1) peer = open::Peer{d.device_id, d.name};
    }
    // The answer may be given after this handler has returned, so it must not rely on `req`, which
    // points into `msg`. The request id is copied, and the session is held weakly: if it has
    // ended, the answer is dropped.
    std::weak_ptr<session::SessionHandle> answer_on = s;
    const std::uint64_t req_id = req->req_id;
    host->open_state->on_open_request(
        peer, *req,
        [answer_on, req_id](families::OpenResultCode code) {
          if (auto live = answer_on.lock()) (void)features::send_open_message(*live, families::OpenResult{req_id, code});
        },
        std::chrono::steady_clock::now());
  });
}

void install_edit_handler(const std::shared_ptr<EditManager>& manager, const std::string& peer_id,
                          std::string_view peer_name, session::SessionHandle& session) {
  std::weak_ptr<EditManager> weak = manager;
  // `peer_name` is only a view, so it is copied into the peer record that the handler keeps; the
  // view may not outlive the installing call.
  edit::EditPeer peer{peer_id, std::string(peer_name)};
  session.handlers.at<families::ExtensionFamily::Edit>().set(
      [weak, peer](const session::SessionRef& s, families::EditMsg msg) {
        if (auto m = weak.lock()) m->on_message(peer, edit::session_edit_link(s), std::move(msg));
      });
}

// Messages are posted to the worker together with the session's connection rank and a way to
// reply. The result of posting is ignored, so a message that is not taken goes unanswered from
// here.
void install_backup_handler(const std::shared_ptr<backup::BackupService>& service, const std::string& peer_id,
                            session::SessionHandle& session) {
  std::weak_ptr<backup::BackupService> weak_service = service;
  session.handlers.at<families::ExtensionFamily::Backup>().set([weak_service, peer_id](const session::SessionRef& s,
                                                                                       families::BackupMsg msg) {
    auto backup = weak_service.lock();
    if (!backup) return;
    // The reply callable keeps only a weak session. Once that has ended it returns a closed error,
    // which lets the worker tell a lost phone from a sent frame.
    std::weak_ptr<session::SessionHandle> answer_on = s;
    (void)backup->post(
        peer_id, s->connection_rank,
        [answer_on](const wire::Frame& frame) -> std::expected<void, wire::ProtocolError> {
          auto live = answer_on.lock();
          if (!live) return std::unexpected(wire::ProtocolError::closed());
          return session::send_frame(*live->writer, frame);
        },
        std::move(msg));
  });
}

void install_capture_handler(const std::shared_ptr<capture::CaptureTool>& tool, const std::string& peer_id,
                             session::SessionHandle& session) {
  std::weak_ptr<capture::CaptureTool> weak_tool = tool;
  // The session argument is unused: the tool learns which phone sent the message from the captured
  // id and gets no way to reply through this call.
  session.handlers.at<families::ExtensionFamily::Capture>().set(
      [weak_tool, peer_id](const session::SessionRef&, families::CaptureMsg msg) {
        if (auto t = weak_tool.lock()) t->on_capture_message(peer_id, msg);
      });
}

void install_update_handler(const std::shared_ptr<UpdateManager>& manager, const std::string& peer_id,
                            const std::string& peer_name, session::SessionHandle& session) {
  std::weak_ptr<UpdateManager> weak_manager = manager;
  session.handlers.at<families::ExtensionFamily::Update>().set([weak_manager, peer_id, peer_name](
                                                                   const session::SessionRef& s,
                                                                   families::UpdateMsg msg) {
    auto updates = weak_manager.lock();
    if (!updates) return;
    std::weak_ptr<session::SessionHandle> ask_on = s;
    // The phone's capabilities are copied now, because chunk requests are sent later and need them
    // without asking the session again.
    const std::uint32_t caps = s->peer_caps;
    updates->on_update_offer(
        peer_id, peer_name, s->connection_rank,
        [ask_on, caps](const families::UpdateGet& get) -> std::expected<void, wire::ProtocolError> {
          // The lock result stays in scope for the whole send, so the session and its writer
          // cannot vanish between the check and the frame, and the inner lambda may capture it by
          // reference.
          auto live = ask_on.lock();
          if (!live) return std::unexpected(wire::ProtocolError::closed());
          return families::send_update_get(caps, get, [&live](const wire::Frame& frame) {
            return session::send_frame(*live->writer, frame);
          });
        },
        std::move(msg));
  });
}

// Holds the host only while it reads which services exist. With a host that is gone the basic
// capabilities are false and no service adds its own.
session::SessionHooks build_session_handlers(const std::weak_ptr<Host>& weak) {
  session::SessionHooks hooks;
  auto host = weak.lock();
  const bool alive = host != nullptr;
  hooks.caps.caps_bit0 = alive;
  hooks.caps.batch_capable = alive;
  hooks.caps.inline_clip_capable = alive;
  hooks.caps.extra_caps = kOfferedAlways;
  // Each service adds its bit to the base word: 0x60 alone, 0x8060 with an update manager, 0x80E0
  // with the backup worker as well.
  if (host && host->update) hooks.caps.extra_caps |= kOfferedUpdate;
  if (host && host->backup) hooks.caps.extra_caps |= kOfferedBackup;
  // The families whose handlers need the phone (capture, print, edit, open)
  // get them when the session is bound, after the handshake; the Hello is
  // sent before that, so each is announced here from the same switch that
  // makes the session-bound hook install it. A phone only uses a family the
  // PC announced.
  if (host && host->tools && host->tools->capture) hooks.caps.capture_handler = true;
  // Printing is offered whenever the tool exists: without a printer the phone
  // is told so, never left without an answer.
  if (host && host->tools && host->tools->print) hooks.caps.print_handler = true;
  // Editing is offered where the shell can open files, open-on-PC where an
  // opener is installed.
  if (host && host->edit) hooks.caps.edit_handler = true;
  if (host && host->open_state) hooks.caps.open_handler = true;

  // Remote control is offered where input can be synthesized.
  if (host)
    hooks.handlers.at<families::ExtensionFamily::Browse>() = browse::browse_handler(host->browse, host->event_sink());
  // The switches are read once per connection, so a change made later reaches the announcement
  // with the next connection; single stream messages go through the hub's own grant. Camera on and
  // mirror off announces the camera bit alone, both off announces 0.
  if (host && host->streams) {
    // The kinds of stream the user lets in, as the hub's grants decide them.
    const StreamCodecPrefs prefs = host->streams->stream_codec_prefs();
    hooks.caps.stream_caps = (prefs.camera ? session::caps::kStreamCamera : 0u) |
                             (prefs.mirror ? session::caps::kStreamMirror : 0u);
    std::weak_ptr<StreamHub> hub = host->streams;
    hooks.handlers.at<families::ExtensionFamily::MediaStream>() = [hub](const session::SessionRef& session,
                                                                        std::string_view peer, stream::StreamMsg msg) {
      if (auto h = hub.lock()) h->grant_stream(session, peer, msg);
    };
  }
  // Both conditions count: a controller without an input hook could not carry out a request, so
  // neither the bit nor the handler is set.
  if (host && host->remote && host->config().hooks.input) {
    hooks.caps.extra_caps |= families::CAP_REMOTE;
    std::weak_ptr<RemoteController> remote = host->remote;
    hooks.handlers.at<families::ExtensionFamily::Remote>() =
        [remote](const session::SessionRef& session, session::RemotePeer peer, families::RemoteMsg msg) {
          if (auto r = remote.lock()) r->on_remote_request(session, peer, std::move(msg));
        };
  }
  // From here on only the weak reference is used; the callbacks below lock it again when they are
  // called.
  host.reset();
  install_clipboard_pull(weak, hooks);

  // The id comes from the phone's static key, not from the name it gives. The progress callback
  // goes in first, then the families. Each statement locks the host anew, so if the host goes away
  // midway, the remaining installs are skipped.
  hooks.session_bound = [weak](const crypto::X25519Public& peer_static, std::string_view peer_name, session::SessionMode,
                               const std::shared_ptr<session::SessionHandle>& session, bool) {
    if (!session) return;
    const std::string peer_id = identity::device_id_text_for_key(peer_static);
    on_session_established(weak, peer_id, *session);
    if (auto h = weak.lock(); h && h->open_state) install_open_handler(weak, peer_id, *session);
    if (auto h = weak.lock(); h && h->edit) install_edit_handler(h->edit, peer_id, peer_name, *session);
    if (auto h = weak.lock(); h && h->backup) install_backup_handler(h->backup, peer_id, *session);
    if (auto h = weak.lock(); h && h->tools && h->tools->capture) install_capture_handler(h->tools->capture, peer_id, *session);
    if (auto h = weak.lock(); h && h->update) install_update_handler(h->update, peer_id, std::string(peer_name), *session);
    if (auto h = weak.lock(); h && h->tools && h->tools->print) {
      // The history shows the phone as the user knows it from pairing, not
      // the name its Hello gave this time.
      const auto paired = paired_devices(*h);
      // The stored name is looked up by device id, without regard to revocation; with no record
      // the name given in the handshake is used.
      const auto stored = std::find_if(paired.begin(), paired.end(),
                                       [&](const identity::TrustedDevice& d) { return d.device_id == peer_id; });
      const std::string name = stored != paired.end() ? stored->name : std::string(peer_name);
      print::install_print_handler(h->tools->print, peer_id, name, *session);
    }
    // Sync gets the shared pointer itself, where the installers above get a reference. Its result
    // is ignored, so a failed binding does not stop the session.
    if (auto h = weak.lock(); h && h->sync) (void)bind_sync_session(h->sync, session, peer_id);
  };
  // Both pairing callbacks forward on the calling thread, and a notice that arrives after the host
  // is gone is dropped.
  hooks.pairing_reopened = [weak](const session::PairingReopened& notice) {
    if (auto h = weak.lock(); h && h->pairing) h->pairing->on_pairing_reopened(notice);
  };
  hooks.pairing_progress = [weak](int stage) {
    if (auto h = weak.lock(); h && h->pairing) h->pairing->on_pairing_progress(stage);
  };
  return hooks;
}

}  // namespace velkrin::host
