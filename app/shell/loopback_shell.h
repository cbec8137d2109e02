#pragma once
// The window shell that serves the pages to a browser on the loopback
// interface: each window is a page the browser opens at a one-time launch
// address, which sets the per-run secret as a cookie and hands the page its
// window's ticket. Commands come as HTTP requests, events and binary channels
// go out over one WebSocket per page. Window state, the tray and the menus
// are models held here; nothing is shown on the desktop but the pages.
//
// Routes (every one behind the guard of request_guard.h):
//   GET  /__velkrin/launch?token=T   one-time; sets the cookie, sends the
//                                    page to its window's page with
//                                    "#vk=<ticket>"
//   POST /__velkrin/invoke           x-velkrin-command, x-velkrin-ticket;
//                                    body: the arguments (JSON); answer
//                                    {"ok": result} or {"error": text}
//   POST /__velkrin/upload           x-velkrin-ticket, x-velkrin-name (the
//                                    file's name, percent-encoded UTF-8);
//                                    body: the file, streamed to a private
//                                    temporary copy and then sent as a file
//                                    dropped on that window; answer
//                                    {"ok": null} or {"error": text}
//   GET  /__velkrin/events?ticket=X  the page's WebSocket
//   GET  anything else               the application's content
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/window_shell.h"

namespace velkrin::app::shell {

struct LoopbackOptions {
  std::uint16_t port = 0;  // 0: any free port
  // Told each launch address when a window is shown and no page shows it
  // yet (label, address). The default prints the address and opens it in
  // an application-mode browser window when one is set up.
  std::function<void(const std::string& label, const std::string& url)> open_page;
  // How long a window may be without a page (a reload) before closing the
  // browser window counts as a close request.
  std::chrono::milliseconds page_grace{3000};
  // Bytes that may wait for one page's socket; beyond, events are dropped
  // and channels refuse messages as busy.
  std::size_t max_page_queue = 64 * 1024 * 1024;
  // The single-instance guard's application id; empty: the identifier.
  std::string instance_id;
  // The largest file a page may hand over (drop, or the browser's chooser).
  std::uint64_t max_upload_bytes = 16ull * 1024 * 1024 * 1024;
};

class LoopbackShell final : public platform::WindowShell {
 public:
  explicit LoopbackShell(LoopbackOptions options = {}) : options_(std::move(options)) {}
  platform::ShellResult<platform::BuildOutcome> build(platform::ShellSetup setup,
                                                      platform::ShellConfig config) override;

 private:
  LoopbackOptions options_;
};

// The default of LoopbackOptions::open_page.
void announce_and_open(const std::string& label, const std::string& url);

}  // namespace velkrin::app::shell
