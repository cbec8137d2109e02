/*
 * Wraps the platform clipboard for the app's features: bounded opening, writing with fallbacks,
 * waiting for changes and taking a snapshot. The clipboard is held open only briefly, and each
 * function that opens it also closes it, except open_clipboard_retry, whose caller must. Since the
 * platform's own readers open it anew, a snapshot is made of several openings, and the private
 * mark is checked again after the content is read. Snapshots for other threads are taken on the
 * main thread and handed back through a future.
 */
#include "app/clipboard/clipboard_access.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "app/clipboard/png_image.h"
#include "companion/html/cf_html.h"
#include "core/log/log.h"

namespace velkrin::app {

namespace {
constexpr auto kSnapshotWait = std::chrono::seconds(2);
}  // namespace

platform::Clipboard& app_clipboard(const platform::AppHandle& app) {
  if (const auto slot = app.state<ClipboardSlot>(); slot && slot->clipboard) return *slot->clipboard;
  return platform::system_clipboard();
}

bool open_clipboard_retry(platform::Clipboard& clipboard, std::chrono::milliseconds pause) {
  // The pause also follows the last failure, so at 20 ms a clipboard that stays busy blocks the
  // caller for about 100 ms.
  for (int i = 0; i < kClipboardOpenAttempts; ++i) {
    if (clipboard.open()) return true;
    std::this_thread::sleep_for(pause);
  }
  return false;
}

bool set_clipboard_bytes(platform::Clipboard& clipboard, std::uint32_t format, std::span<const std::uint8_t> bytes) {
  return clipboard.set_data(format, bytes);
}

std::expected<void, std::string> write_clipboard_html(platform::Clipboard& clipboard, std::string_view text,
                                                      const std::optional<std::string>& html) {
  // An empty HTML string counts as none and goes straight to the plain text write.
  if (html && !html->empty()) {
    const Bytes document = companion::cf_html_clipboard_data(*html);
    const std::uint32_t html_format = clipboard.register_format(companion::kCfHtmlFormatName);
    if (html_format != 0 && open_clipboard_retry(clipboard)) {
      // The chain stops at the first failure, and emptying must come first. Closing happens either
      // way, so that the fallback below can open the clipboard itself.
      const bool ok = clipboard.empty() &&
                      set_clipboard_bytes(clipboard, platform::kClipText, platform::clipboard_text_bytes(text)) &&
                      set_clipboard_bytes(clipboard, html_format, document);
      clipboard.close();
      if (ok) return {};
    }
    log::warn("clipboard: text + HTML Format write failed; using the plugin");
    // The shell's HTML write gets the caller's HTML as it came.
    if (clipboard.write_html(companion::cf_html_clipboard_data(*html), text)) return {};
  }
  if (auto written = clipboard.write_text(text); !written) return std::unexpected(written.error());
  return {};
}

bool clipboard_has_format(platform::Clipboard& clipboard, std::uint32_t format) {
  return format != 0 && clipboard.available(format);
}

std::optional<bool> clipboard_private_mark(platform::Clipboard& clipboard) {
  if (!open_clipboard_retry(clipboard)) return std::nullopt;
  const bool marked = clipboard.marked_private();
  clipboard.close();
  return marked;
}

// Unknown counts as private here; callers that must tell the two apart use clipboard_private_mark.
bool clipboard_marked_private(platform::Clipboard& clipboard) { return clipboard_private_mark(clipboard).value_or(true); }

bool wait_clipboard_change(platform::Clipboard& clipboard, std::uint32_t seen, std::stop_token stop) {
  // Nothing but a change or the stop ends this wait; the limit only keeps
  // each call's deadline far from the clock's end.
  constexpr auto kChangeWait = std::chrono::hours(1);
  if (clipboard.tells_changes()) {
    // Getting seen back means the hour ran out without a change, so the wait starts over.
    while (!stop.stop_requested() && clipboard.wait_for_change(seen, kChangeWait, stop) == seen) {
    }
  }
  return !stop.stop_requested();
}

// The mutex is local and the condition never true, so the wait ends only by the period running out
// or by the stop request, which wakes it early.
bool pause_unless_stopped(std::chrono::milliseconds period, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any pause;
  std::unique_lock lock(mu);
  pause.wait_for(lock, stop, period, [] { return false; });
  return !stop.stop_requested();
}

bool await_clipboard_change(platform::Clipboard& clipboard, std::uint32_t seen, std::chrono::milliseconds period,
                            std::stop_token stop) {
  // A stop during the first wait skips the pause.
  return wait_clipboard_change(clipboard, seen, stop) && pause_unless_stopped(period, stop);
}

std::optional<std::string> clipboard_html_fragment(platform::Clipboard& clipboard) {
  // The parser calls this with the largest size it wants; the clipboard is opened and closed
  // within each call, and a failure reads as no HTML.
  return companion::parse_cf_html([&clipboard](std::size_t max_size) -> std::optional<Bytes> {
    const std::uint32_t format = clipboard.register_format(companion::kCfHtmlFormatName);
    if (!clipboard_has_format(clipboard, format)) return std::nullopt;
    if (!open_clipboard_retry(clipboard)) return std::nullopt;
    auto block = clipboard.data(format, max_size);
    clipboard.close();
    if (!block) return std::nullopt;
    return Bytes(block->begin(), block->end());
  });
}

ClipboardSnapshot take_clipboard_snapshot(platform::Clipboard& clipboard) {
  if (!clipboard.input_desktop_available()) return snapshot::Locked{};
  if (!open_clipboard_retry(clipboard)) return snapshot::Unavailable{};
  enum class Kind { empty, text, image, unsupported, secret } kind = Kind::unsupported;
  const std::uint32_t png = clipboard.register_format("PNG");
  // The order sets the priority: the private mark outranks everything, and text outranks an image,
  // so a copy offering both, such as cells from a spreadsheet, is taken as text.
  if (clipboard.marked_private()) {
    kind = Kind::secret;
  } else if (clipboard.format_count() == 0) {
    kind = Kind::empty;
  } else if (clipboard.available(platform::kClipText) || clipboard.available(platform::kClipAnsiText)) {
    kind = Kind::text;
  } else if (clipboard.available(platform::kClipDib) || clipboard.available(platform::kClipDibV5) ||
             clipboard.available(platform::kClipBitmap) || clipboard_has_format(clipboard, png)) {
    kind = Kind::image;
  }
  clipboard.close();

  switch (kind) {
    case Kind::secret:
      return snapshot::Private{};
    case Kind::empty:
      return snapshot::Empty{};
    case Kind::unsupported:
      return snapshot::Unsupported{};
    case Kind::text: {
      auto text = clipboard.read_text();
      if (!text) return snapshot::Unavailable{};
      auto html = clipboard_html_fragment(clipboard);
      // The reads open the clipboard anew: a private copy made meanwhile is
      // what they may have read.
      if (clipboard_marked_private(clipboard)) return snapshot::Private{};
      if (html) return snapshot::TextHtml{std::move(*text), std::move(*html)};
      return snapshot::Text{std::move(*text)};
    }
    case Kind::image: {
      const auto image = clipboard.read_image();
      if (!image) return snapshot::Unavailable{};
      // Checked before encoding, so no work is spent on a picture that may not be handed out.
      if (clipboard_marked_private(clipboard)) return snapshot::Private{};
      auto encoded = encode_png_rgba(image->width, image->height, image->rgba);
      if (!encoded) return snapshot::Unsupported{};
      return snapshot::Image{std::move(*encoded)};
    }
  }
  return snapshot::Unsupported{};
}

ClipboardSnapshot read_clipboard_snapshot(const platform::AppHandle& app) {
  // The posted task shares ownership of the promise: if it runs after the wait has timed out, it
  // still sets a live promise and the late result is simply dropped.
  auto promise = std::make_shared<std::promise<ClipboardSnapshot>>();
  auto answer = promise->get_future();
  const auto posted = app.runtime().post([app, promise] { promise->set_value(take_clipboard_snapshot(app_clipboard(app))); });
  if (!posted) return snapshot::Unavailable{};
  if (answer.wait_for(kSnapshotWait) != std::future_status::ready) return snapshot::Unavailable{};
  return answer.get();
}

}  // namespace velkrin::app
