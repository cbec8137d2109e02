/*
 * Gives received and failed files to the tool or edit request that waits for them, matched by
 * phone and file id. The tool requests are looked at first; a received file none of them waits for
 * is then offered to the edit manager, while a failed one goes back to the caller. Each path that
 * consumes a file also drops its transfer start entry.
 */
#include "host/service/waiting_files.h"

#include <system_error>
#include <thread>

#include "companion/files/containment.h"
#include "core/encoding/encoding.h"
#include "core/session/session_handle.h"
#include "host/edit/edit_link.h"
#include "platform/thread_name.h"

namespace velkrin::host {

namespace {

// The table is keyed by the id in hex, and erasing a key that is not there does nothing.
void forget_transfer_start(Host& host, const wire::FileId& file_id) {
  std::lock_guard lock(host.tables.transfer_start_mutex);
  host.tables.transfer_start.erase(encoding::hex_encode(file_id));
}

bool inside_inbox(Host& host, const std::filesystem::path& path) {
  return companion::resolve_inside_root(host.config().inbox_dir, path) == companion::Containment::inside;
}

// A file the phone asked to edit goes to the edit manager instead of the
// user, placed and opened on a thread of its own.
bool hand_to_editing(Host& host, const ReceiveContext& ctx, const session::FileReceived& file) {
  const auto manager = host.edit;
  if (!manager || !manager->expects_file(ctx.peer_id, file.file_id)) return false;
  if (!inside_inbox(host, file.path)) return false;
  forget_transfer_start(host, file.file_id);
  auto link = edit::session_edit_link(ctx.session);
  // Everything is captured by value because the thread is detached and may still run after ctx and
  // file, which are only references here, are gone.
  auto work = [manager, peer = ctx.peer_id, id = file.file_id, path = file.path, hash = file.blake3, link] {
    manager->open_edit_file(peer, id, path, hash, link);
  };
  // Starting a thread throws system_error when the system has none to give. The thread took a copy
  // of work, so the original can still run here, on the calling thread.
  try {
    std::thread([work] {
      platform::set_current_thread_name("edit-open");
      work();
    }).detach();
  } catch (const std::system_error&) {
    work();
  }
  return true;
}

}  // namespace

bool take_waiting_file(const ReceiveContext& ctx, Host& host, const session::FileReceived& file) {
  const auto& tools = host.tools;
  if (tools && tools->waiting && tools->waiting->is_waiting_tool_file(ctx.peer_id, file.file_id)) {
    if (!inside_inbox(host, file.path)) return false;
    forget_transfer_start(host, file.file_id);
    auto taken = tools->waiting->take_tool_request(ctx.peer_id, file.file_id);
    if (!taken) return true;
    if (auto* print = std::get_if<tools::WaitingPrint>(&taken->request)) {
      if (tools->print) tools->print->file_arrived(std::move(*print), file.path);
    } else if (tools->capture) {
      tools->capture->file_arrived(std::get<tools::WaitingCapture>(taken->request).capture_id, file.path);
    }
    return true;
  }
  return hand_to_editing(host, ctx, file);
}

bool take_waiting_file(const ReceiveContext& ctx, Host& host, const session::FileFailed& file) {
  const auto& tools = host.tools;
  if (!tools || !tools->waiting || !tools->waiting->is_waiting_tool_file(ctx.peer_id, file.file_id)) return false;
  forget_transfer_start(host, file.file_id);
  auto taken = tools->waiting->take_tool_request(ctx.peer_id, file.file_id);
  if (!taken) return true;
  // A reason recorded by the session wins; without a session or a record the tool gets the name of
  // the error code.
  const auto outcome = ctx.session ? ctx.session->file_outcomes.lookup(file.file_id) : std::nullopt;
  const std::string why = outcome ? outcome->reason : std::string(wire::error_code_name(file.code));
  if (const auto* print = std::get_if<tools::WaitingPrint>(&taken->request)) {
    if (tools->print) tools->print->file_failed(*print, why);
  } else if (tools->capture) {
    tools->capture->file_failed(std::get<tools::WaitingCapture>(taken->request).capture_id, why);
  }
  return true;
}

}  // namespace velkrin::host
