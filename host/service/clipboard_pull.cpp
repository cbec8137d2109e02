/*
 * Answers a phone's request for the PC's clipboard without holding up the thread that received it.
 * Installation either marks the clipboard unavailable or sets an admission check and a handler
 * that starts a detached thread for a pull. That thread asks the provider, sends the content or a
 * refusal code, then logs and emits the result.
 */
#include "host/service/clipboard_pull.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "core/log/log.h"
#include "core/session/clip_pull.h"
#include "core/text/utf8.h"
#include "host/sync/hub_updates.h"
#include "platform/thread_name.h"

namespace velkrin::host {

namespace {

std::shared_ptr<ClipboardPullProvider> provider_of(Host& host) { return host.config().hooks.clipboard; }

}  // namespace

void serve_clipboard_pull(const std::weak_ptr<Host>& weak, const session::SessionRef& session,
                          const session::ClipPullRequest& request) {
  // Held until the function returns, so the host outlives the provider's read. If this becomes the
  // last reference, the host is destroyed on this thread.
  const auto host = weak.lock();
  if (!host) return;
  const auto start = std::chrono::steady_clock::now();
  const auto provider = provider_of(*host);
  // The provider is looked up again for each pull; if there is none by now, the phone gets
  // Unavailable.
  session::ClipOutcome outcome =
      provider ? provider->provide_clipboard(request.peer_id) : session::ClipOutcome(families::ClipCode::Unavailable);

  // Result and size are noted before the outcome is moved into the send.
  std::string result;
  std::uint64_t bytes = 0;
  if (const auto* content = std::get_if<session::ClipContent>(&outcome)) {
    result = std::string(families::word_of(content->kind));
    bytes = content->data.size();
    const std::string_view text(reinterpret_cast<const char*>(content->data.data()), content->data.size());
    // An image, invalid UTF-8 or a host without sync skips only the history; the content is still
    // sent. The record is made before the send, so it stays even when sent is false.
    if (content->kind != families::ClipKind::Image && text::is_valid_utf8(text) && host->sync) {
      record_history_item(*host->sync, text, content->html, host->config().name, "pc", "pull");
    }
  } else {
    result = std::string(families::word_of(std::get<families::ClipCode>(outcome)));
  }
  const bool sent = session::send_clip_content(session, request.req_id, std::move(outcome));
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  log::info("clipboard pull served", {{"peer", request.peer_id},
                                      {"result", result},
                                      {"bytes", bytes},
                                      {"sent", sent},
                                      {"ms", static_cast<std::uint64_t>(ms)}});
  host->emit(events::ClipPull{request.peer_id, request.peer_name, result, bytes, sent, ms});
}

void install_clipboard_pull(const std::weak_ptr<Host>& weak, session::SessionHooks& hooks) {
  const auto host = weak.lock();
  if (!host || !provider_of(*host)) {
    hooks.clip_unavailable = true;  // no clipboard source: pulls answer "unavailable"
    return;
  }
  hooks.clip_unavailable = false;
  // The hooks capture the weak pointer; capturing the locked host would keep it alive as long as
  // the hooks. A host or provider that is gone refuses the pull.
  hooks.clip_pull_allowed = [weak](const session::ClipPullRequest& request) {
    const auto h = weak.lock();
    if (!h) return false;
    const auto provider = provider_of(*h);
    return provider && provider->may_read_clipboard(request.peer_id);
  };
  hooks.handlers.at<families::ExtensionFamily::Clip>() = [weak](const session::SessionRef& session,
                                                                session::ClipPullRequest request) {
    // The try covers only the start of the thread, not what runs inside it.
    try {
      // Everything is captured by value because the detached thread can outlive this call.
      std::thread([weak, session, request = std::move(request)] {
        platform::set_current_thread_name("clip-pull");
        serve_clipboard_pull(weak, session, request);
      }).detach();
    } catch (const std::system_error& e) {
      // The pull stays in flight; the session answers it at its deadline.
      log::warn("clipboard pull not served", {{"error", e.what()}});
    }
  };
}

}  // namespace velkrin::host
