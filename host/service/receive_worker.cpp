#include "host/service/receive_worker.h"

#include <cstdio>
#include <system_error>
#include <thread>

#include "companion/files/containment.h"
#include "companion/html/sanitize_html.h"
#include "core/encoding/encoding.h"
#include "core/log/log.h"
#include "core/session/session_handle.h"
#include "core/text/utf8.h"
#include "host/service/host_log.h"
#include "host/service/start_host.h"
#include "host/service/waiting_files.h"
#include "host/sync/hub_updates.h"
#include "host/sync/sync_session.h"
#include "platform/path_text.h"
#include "platform/thread_name.h"

namespace velkrin::host {

namespace {

std::string final_name(const std::filesystem::path& path) {
  return text::utf8_lossy(platform::path_utf8(path.filename()));
}

}  // namespace

HostEvent handle_received_file(Host& host, const ReceiveContext& ctx, const session::FileReceived& file) {
  const std::string file_id = encoding::hex_encode(file.file_id);
  const auto& inbox = host.config().inbox_dir;
  // The last look before the file is shown: the session wrote it inside the
  // inbox, but whatever changed on disk since must not let a link or a path
  // outside the inbox reach the user.
  if (companion::resolve_inside_root(inbox, file.path) != companion::Containment::inside) {
    host_log(log::Level::error, "received file not inside the inbox or reached through a link; not shown",
             {{"peer", ctx.peer_id}, {"path_len", static_cast<std::uint64_t>(platform::path_utf8(file.path).size())}});
    events::FileFailed failed;
    failed.peer_id = ctx.peer_id;
    failed.file_id = file_id;
    failed.name = final_name(file.path);
    failed.code = 307;
    failed.reason = companion::is_path_inside(inbox, file.path) ? "symlink_in_path" : "path_escapes_inbox";
    failed.reason_text = "received file not inside the inbox or reached through a link";
    return failed;
  }

  std::optional<TransferStart> start;
  {
    std::lock_guard lock(host.tables.transfer_start_mutex);
    if (auto node = host.tables.transfer_start.extract(file_id)) start = node.mapped();
  }
  if (start) {
    const auto elapsed = std::chrono::steady_clock::now() - start->at;
    host_log(log::Level::info, "file received",
             {{"name_len", static_cast<std::uint64_t>(start->name_len)},
              {"bytes", file.size},
              {"resumed_from", file.resumed_from},
              {"ms", whole_ms(elapsed)},
              {"mbps", transfer_mbps(file.size, file.resumed_from, elapsed)}});
  } else {
    host_log(log::Level::info, "file received",
             {{"name_len", static_cast<std::uint64_t>(platform::path_utf8(file.path.filename()).size())},
              {"bytes", file.size},
              {"resumed_from", file.resumed_from},
              {"ms", "unknown"}});
  }
  const std::string blake3 = encoding::hex_encode(file.blake3);
  host_log(log::Level::info, "file verified", {{"dir", "in"}, {"blake3", blake3}});
  return events::File{ctx.peer_id, file_id, file.path, file.size, blake3, file.resumed_from};
}

std::optional<HostEvent> place_backup_file(Host& host, const ReceiveContext& ctx, const session::FileReceived& file) {
  if (!host.backup || !host.backup->expects(ctx.peer_id, file.file_id)) return std::nullopt;
  // The same last look as for any received file: a path that left the inbox
  // is reported by the ordinary road, never moved into the backup folder.
  if (companion::resolve_inside_root(host.config().inbox_dir, file.path) != companion::Containment::inside) {
    return std::nullopt;
  }
  {
    std::lock_guard lock(host.tables.transfer_start_mutex);
    host.tables.transfer_start.erase(encoding::hex_encode(file.file_id));
  }
  return host.backup->place(ctx.peer_id, file.path, file.file_id);
}

HostEvent handle_failed_file(Host& host, const ReceiveContext& ctx, const session::FileFailed& file) {
  const std::string file_id = encoding::hex_encode(file.file_id);
  {
    std::lock_guard lock(host.tables.transfer_start_mutex);
    host.tables.transfer_start.erase(file_id);
  }
  const auto outcome = ctx.session ? ctx.session->file_outcomes.lookup(file.file_id) : std::nullopt;
  host_log(log::Level::warn, "file failed",
           {{"peer", ctx.peer_id},
            {"name_len", static_cast<std::uint64_t>(file.name.size())},
            {"code", wire::error_code_name(file.code)},
            {"reason", outcome ? std::string_view(outcome->reason) : std::string_view("none")}});
  events::FileFailed failed;
  failed.peer_id = ctx.peer_id;
  failed.file_id = file_id;
  failed.name = file.name;
  failed.code = static_cast<std::uint16_t>(file.code);
  if (outcome) {
    failed.reason = outcome->reason;
    failed.reason_text = outcome->detail;
  }
  return failed;
}

void end_session(const ReceiveContext& ctx, const std::string& why) {
  auto host = ctx.host.lock();
  if (!host) return;
  // Only this session's entry goes: a newer session of the same phone keeps
  // its own.
  std::shared_ptr<LiveSession> removed;
  {
    std::lock_guard lock(host->tables.live_mutex);
    auto it = host->tables.live.find(ctx.peer_id);
    if (it != host->tables.live.end() && it->second->session_number == ctx.session_no) {
      removed = std::move(it->second);
      host->tables.live.erase(it);
    }
  }
  host_log(log::Level::info, "session closed", {{"peer", ctx.peer_id}, {"why", why}});

  std::optional<ResumeRecord> resumed;
  {
    std::lock_guard lock(host->tables.resume_mutex);
    auto it = host->tables.resume.find(ctx.peer_id);
    // A record made after this session started belongs to a newer one.
    if (it != host->tables.resume.end() && !(it->second.established && *it->second.established > ctx.started)) {
      resumed = it->second;
      host->tables.resume.erase(it);
    }
  }
  if (resumed && resumed->established) {
    host_log(log::Level::info, "session resumed",
             {{"after_ms", whole_ms(resumed->gap)}, {"resume_offset", std::uint64_t{0}}, {"transfer", "none"}});
  }
  {
    std::lock_guard lock(host->tables.last_end_mutex);
    host->tables.last_end[ctx.peer_id] = std::chrono::steady_clock::now();
  }
  // The phone's sync session ends with this session; a newer session's entry stays.
  if (host->sync && ctx.session) end_sync_session(*host->sync, ctx.peer_id, *ctx.session);
  // The phone's backup run ends with its session, unless a newer session
  // of the phone has taken over.
  if (removed && host->backup) {
    host->backup->session_ended(ctx.peer_id, ctx.session ? ctx.session->connection_rank : UINT64_MAX);
  }
  // A download waits on the very session it asked over, replaced or not.
  if (host->update) host->update->session_ended(ctx.peer_id, ctx.session ? ctx.session->connection_rank : 0);
  // The phone's remote control ends with the session that carried it.
  if (host->remote) host->remote->session_closed(ctx.peer_id, ctx.session.get());
  // Nothing of the phone's edits is in flight once its session is gone.
  if (removed && host->edit) host->edit->session_ended(ctx.peer_id);
  // Print jobs whose document was to come on this session never get it.
  if (host->tools && host->tools->print && ctx.session) {
    host->tools->print->session_ended(ctx.peer_id, ctx.session->connection_rank);
  }
  host->emit(events::Closed{ctx.peer_id, why});
}

namespace {

// A file the phone asked to open is handled on a thread of its own, so the
// worker goes on with the next item; any other file needs none.
void tell_open_state(Host& host, const std::string& peer_id, const wire::FileId& file_id,
                     std::optional<std::filesystem::path> path) {
  const ByteView id(file_id.data(), file_id.size());
  if (!host.open_state || !host.open_state->awaits_file(peer_id, id)) return;
  try {
    std::thread([state = host.open_state, peer_id, file_id, path] {
      platform::set_current_thread_name("open-file");
      state->open_received_file(peer_id, ByteView(file_id.data(), file_id.size()), path);
    }).detach();
  } catch (const std::system_error& e) {
    host_log(log::Level::warn, "open on PC thread not started", {{"error", e.what()}});
    host.open_state->open_received_file(peer_id, id, path);
  }
}

}  // namespace

void receive_worker(ReceiveContext ctx) {
  std::string why = "disconnected";
  while (auto item = ctx.events.recv()) {
    auto host = ctx.host.lock();
    if (!host) return;
    if (auto* closed = std::get_if<session::SessionClosed>(&*item)) {
      why = closed->reason;
      break;
    }
    std::optional<HostEvent> event;
    if (auto* t = std::get_if<session::TextReceived>(&*item)) {
      if (host->sync) {
        record_history_item(*host->sync, t->text.text, sanitize_html_opt(t->text.html), ctx.peer_name, "iphone",
                            "text");
      }
      event = events::Text{ctx.peer_id, ctx.peer_name, t->text.text, "session", sanitize_html_opt(t->text.html)};
    } else if (auto* c = std::get_if<session::ClipboardReceived>(&*item)) {
      const std::string_view data(reinterpret_cast<const char*>(c->clipboard.data.data()), c->clipboard.data.size());
      events::Clipboard clip;
      clip.peer_id = ctx.peer_id;
      clip.mime = c->clipboard.mime;
      clip.len = c->clipboard.data.size();
      if (text::is_valid_utf8(data)) clip.text = std::string(data);
      clip.html = sanitize_html_opt(c->clipboard.html);
      // Only text is history; the media type's prefix is matched exactly.
      if (host->sync && clip.text && clip.mime.starts_with("text/")) {
        record_history_item(*host->sync, *clip.text, clip.html, ctx.peer_name, "iphone", "paste");
      }
      event = std::move(clip);
    } else if (auto* f = std::get_if<session::FileReceived>(&*item); f && take_waiting_file(ctx, *host, *f)) {
      // A capture, a print job or an edit opening waited for it.
      continue;
    } else if (f && (event = place_backup_file(*host, ctx, *f))) {
      // A photo the phone's backup run asked for: placed in its folder.
    } else if (f) {
      event = handle_received_file(*host, ctx, *f);
      const auto* placed = std::get_if<events::File>(&*event);
      tell_open_state(*host, ctx.peer_id, f->file_id, placed ? std::optional(placed->path) : std::nullopt);
    } else if (auto* ff = std::get_if<session::FileFailed>(&*item); ff && take_waiting_file(ctx, *host, *ff)) {
      continue;
    } else if (ff) {
      event = handle_failed_file(*host, ctx, *ff);
      // The session's reason word names the failure; the code's name only
      // when the session recorded none.
      auto reason =
          std::get<events::FileFailed>(*event).reason.value_or(std::string(wire::error_code_name(ff->code)));
      if (host->backup) {
        if (auto failed = host->backup->transfer_failed(ctx.peer_id, ff->file_id, reason)) {
          host->emit(std::move(*failed));
          continue;
        }
      }
      tell_open_state(*host, ctx.peer_id, ff->file_id, std::nullopt);
    } else if (std::holds_alternative<session::Revoked>(*item)) {
      event = events::Revoked{ctx.peer_id};
    }
    if (event) host->emit(std::move(*event));
  }
  end_session(ctx, why);
}

}  // namespace velkrin::host
