#include "app/clipboard/clipboard_send.h"

#include <system_error>
#include <thread>

#include "app/clipboard/clipboard_access.h"
#include "app/outbox/outbox.h"
#include "app/state/app_state.h"
#include "companion/catalog/catalog.h"
#include "companion/sync/clip_dedupe.h"
#include "core/bytes.h"
#include "core/crypto/hash.h"
#include "core/log/log.h"
#include "platform/thread_name.h"

namespace velkrin::app {

namespace {

constexpr std::uint64_t kMinPollMs = 250;

}  // namespace

namespace {

bool seen_against(Guarded<std::optional<Digest>>& digest, const std::string& text) {
  return digest.with([&](std::optional<Digest>& last) {
    return companion::sync::clip_dedupe_changed(
        last, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  });
}

}  // namespace

bool note_clipboard_seen(const platform::AppHandle& app, const std::string& text) {
  const auto state = app.state<AppState>();
  if (!state) return true;
  return seen_against(state->last_clip_digest, text);
}

bool note_monitor_seen(const platform::AppHandle& app, const std::string& text) {
  const auto state = app.state<AppState>();
  if (!state) return true;
  return seen_against(state->monitor_clip_digest, text);
}

void send_clipboard_to_phone(const platform::AppHandle& app) {
  auto& clipboard = app_clipboard(app);
  const auto text = clipboard.read_text();
  if (!text || text->empty()) {
    platform::Notification toast;
    toast.title = companion::t("notify.clipEmpty");
    (void)app.runtime().show_notification(std::move(toast));
    return;
  }
  // From now on the watch and the monitor take it as seen.
  if (const auto state = app.state<AppState>()) state->mark_own_clipboard_text(crypto::sha256(as_bytes(*text)));
  spawn_delivery(app, OutboxClipboard{*text, clipboard_html_fragment(clipboard)});
}

void clipboard_watch_start(const platform::AppHandle& app) {
  if (const auto text = app_clipboard(app).read_text()) (void)note_clipboard_seen(app, *text);
}

bool clipboard_watch_poll(const platform::AppHandle& app, bool watch) {
  auto& clipboard = app_clipboard(app);
  // A private copy (a password) never leaves the PC by itself. Asked before
  // and after the read, which opens the clipboard on its own: whichever copy
  // the read found, a mark on it is seen. Not noted as seen either, so the
  // same text copied later without a mark goes as any new text. A clipboard
  // that cannot be opened to tell sends nothing now and is looked at again.
  const auto before = clipboard_private_mark(clipboard);
  if (!before) return false;
  if (*before) return true;
  const auto text = clipboard.read_text();
  if (!text) return !clipboard.available(platform::kClipText);  // no text at all: nothing to look at again
  const auto after = clipboard_private_mark(clipboard);
  if (!after) return false;
  if (*after) return true;
  if (note_clipboard_seen(app, *text) && watch) spawn_delivery(app, OutboxClipboard{*text, std::nullopt});
  return true;
}

void run_clipboard_watch(std::weak_ptr<platform::ShellRuntime> runtime, std::stop_token stop) {
  platform::Clipboard* clipboard = nullptr;
  // The sequence number of the last copy looked at; read before the look,
  // so that a change during it brings another look.
  std::uint32_t looked = 0;
  if (auto shell = runtime.lock()) {
    const platform::AppHandle app(std::move(shell));
    clipboard = &app_clipboard(app);
    looked = clipboard->sequence_number();
    clipboard_watch_start(app);
  } else {
    return;
  }
  while (wait_clipboard_change(*clipboard, looked, stop)) {
    // The settings as they are when the poll starts.
    bool watch = false;
    std::uint64_t poll_ms = kMinPollMs;
    if (auto shell = runtime.lock()) {
      if (const auto state = platform::AppHandle(shell).state<AppState>()) {
        const auto settings = state->app_settings.get();
        watch = settings.clipboard_watch;
        poll_ms = std::max(settings.clipboard_poll_ms, kMinPollMs);
      }
    } else {
      return;
    }
    if (!pause_unless_stopped(std::chrono::milliseconds(poll_ms), stop)) return;
    if (auto shell = runtime.lock()) {
      const std::uint32_t now = clipboard->sequence_number();
      if (clipboard_watch_poll(platform::AppHandle(std::move(shell)), watch)) looked = now;
    } else {
      return;
    }
  }
}

void spawn_clipboard_watch(std::weak_ptr<platform::ShellRuntime> runtime) {
  // A thread of its own: the loop never ends, and the runtime's few workers
  // are for tasks that do.
  try {
    std::thread([runtime = std::move(runtime)] {
      platform::set_current_thread_name("clip-watch");
      run_clipboard_watch(runtime, {});
    }).detach();
  } catch (const std::system_error& e) {
    log::warn("clipboard watch not started", {{"error", e.what()}});
  }
}

}  // namespace velkrin::app
