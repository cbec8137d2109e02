// SIGINT, SIGTERM and SIGHUP on Linux. The handler does only what a signal
// handler may: the first request writes one byte to a pipe, which the
// watcher's thread reads and turns into the callable's call; a later one
// restores the default action and raises the signal again, so the process
// ends as it would have without us.
#include "platform/quit_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/standin/unique_fd.h"
#include "platform/thread_name.h"

namespace velkrin::platform {

namespace {

constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};
constexpr char kQuit = 'q';
constexpr char kStop = 's';

// What the handler reads; plain atomics, lock-free, so safe in a handler.
std::atomic<int> g_write_fd{-1};
std::atomic<int> g_requests{0};
static_assert(std::atomic<int>::is_always_lock_free);

std::mutex g_installed_mu;
bool g_installed = false;  // guarded by g_installed_mu

void on_quit_signal(int sig) {
  const int saved_errno = errno;
  const int fd = g_write_fd.load();
  if (g_requests.fetch_add(1) == 0 && fd >= 0) {
    const char byte = kQuit;
    (void)!::write(fd, &byte, 1);
  } else {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  errno = saved_errno;
}

class SignalWatcher final : public QuitRequests {
 public:
  SignalWatcher(standin::UniqueFd read_end, standin::UniqueFd write_end, std::function<void()> on_quit)
      : read_end_(std::move(read_end)), write_end_(std::move(write_end)), on_quit_(std::move(on_quit)) {}

  std::expected<void, std::string> start() {
    g_requests.store(0);
    g_write_fd.store(write_end_.get());
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error& e) {
      g_write_fd.store(-1);
      return std::unexpected(std::string("cannot start the quit watcher: ") + e.what());
    }
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    // Blocking calls of other threads go on after the handler has run.
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      if (::sigaction(kSignals[i], &action, &previous_[i]) != 0) {
        const std::string text = std::strerror(errno);
        restore(i);
        return std::unexpected("cannot watch quit signals: " + text);
      }
    }
    installed_ = kSignals.size();
    return {};
  }

  ~SignalWatcher() override {
    restore(installed_);
    g_write_fd.store(-1);
    const char byte = kStop;
    (void)!::write(write_end_.get(), &byte, 1);
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(g_installed_mu);
    g_installed = false;
  }

 private:
  void restore(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
    installed_ = 0;
  }

  void loop() {
    set_current_thread_name("velkrin-quit");
    for (;;) {
      pollfd p{read_end_.get(), POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      char byte = 0;
      const auto n = ::read(read_end_.get(), &byte, 1);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0 || byte == kStop) return;
      if (byte == kQuit && on_quit_) on_quit_();
    }
  }

  standin::UniqueFd read_end_;
  standin::UniqueFd write_end_;
  std::function<void()> on_quit_;
  std::thread thread_;
  std::array<struct sigaction, kSignals.size()> previous_{};
  std::size_t installed_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<QuitRequests>, std::string> QuitRequests::watch(std::function<void()> on_quit) {
  {
    std::lock_guard lock(g_installed_mu);
    if (g_installed) return std::unexpected(std::string("quit requests are watched already"));
    g_installed = true;
  }
  const auto give_back = [] {
    std::lock_guard lock(g_installed_mu);
    g_installed = false;
  };
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    give_back();
    return std::unexpected(std::string("cannot watch quit signals: ") + std::strerror(errno));
  }
  auto watcher =
      std::make_unique<SignalWatcher>(standin::UniqueFd(ends[0]), standin::UniqueFd(ends[1]), std::move(on_quit));
  if (auto started = watcher->start(); !started) return std::unexpected(started.error());  // the destructor gives back
  return std::unique_ptr<QuitRequests>(std::move(watcher));
}

}  // namespace velkrin::platform
