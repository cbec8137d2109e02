// The console's requests on Windows. The system calls the handler on a
// thread it creates for each event. The first request starts the callable on
// a thread of ours; for a console that closes, a log-off or a shut-down the
// system ends the process as soon as the handler returns, so the handler
// then waits (within the few seconds the system allows) for the quit to end
// the process first. A later request is passed on to the default handler,
// which ends the process at once.
#include "platform/quit_signals.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/thread_name.h"
#include "platform/win32/console_owner.h"
#include "platform/win32/error.h"

namespace velkrin::platform {

namespace {

// Below the five seconds a console's close gives its handlers.
constexpr DWORD kCloseWaitMs = 4500;

std::mutex g_mu;
std::function<void()> g_on_quit;  // guarded by g_mu
bool g_installed = false;         // guarded by g_mu
std::atomic<int> g_requests{0};
std::thread g_quit_thread;  // guarded by g_mu
std::atomic<bool> g_borrowed_console{false};

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // Typed into the console the program borrowed from its starter, they
      // are meant for the command running there now, not for the program.
      if (g_borrowed_console.load()) return TRUE;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  if (g_requests.fetch_add(1) != 0) return FALSE;  // the default handler ends the process
  {
    std::lock_guard lock(g_mu);
    if (!g_on_quit) return FALSE;
    try {
      g_quit_thread = std::thread([fn = g_on_quit] {
        set_current_thread_name("velkrin-quit");
        fn();
      });
    } catch (const std::system_error&) {
      return FALSE;
    }
  }
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    ::Sleep(kCloseWaitMs);
  }
  return TRUE;
}

class ConsoleWatcher final : public QuitRequests {
 public:
  ~ConsoleWatcher() override {
    ::SetConsoleCtrlHandler(on_console_event, FALSE);
    std::thread running;
    {
      std::lock_guard lock(g_mu);
      running = std::move(g_quit_thread);
      g_on_quit = nullptr;
      g_installed = false;
    }
    if (running.joinable()) running.join();
  }
};

}  // namespace

namespace win32 {

void note_borrowed_console() { g_borrowed_console.store(true); }

}  // namespace win32

std::expected<std::unique_ptr<QuitRequests>, std::string> QuitRequests::watch(std::function<void()> on_quit) {
  {
    std::lock_guard lock(g_mu);
    if (g_installed) return std::unexpected(std::string("quit requests are watched already"));
    g_installed = true;
    g_on_quit = std::move(on_quit);
    g_requests.store(0);
  }
  if (!::SetConsoleCtrlHandler(on_console_event, TRUE)) {
    const DWORD error = ::GetLastError();
    std::lock_guard lock(g_mu);
    g_installed = false;
    g_on_quit = nullptr;
    return std::unexpected("cannot watch console requests: " + win32::system_message(error));
  }
  return std::unique_ptr<QuitRequests>(new ConsoleWatcher());
}

}  // namespace velkrin::platform
