#include "app/window/quit.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "app/bridge/host_access.h"
#include "app/outbox/outbox.h"
#include "app/state/app_state.h"
#include "app/state/stream_state.h"
#include "app/window/bounded_wait.h"
#include "core/log/log.h"
#include "core/session/send_path.h"
#include "core/session/session_handle.h"
#include "host/discovery/discovery_listener.h"
#include "host/https/https_server.h"
#include "host/links/links_watcher.h"
#include "host/listener/listener.h"
#include "host/mdns/mdns_registration.h"
#include "host/service/host.h"
#include "host/service/start_host.h"

namespace velkrin::app {

namespace {

inline constexpr std::chrono::milliseconds kUpdateExitDelay{400};

void end_process_now(int code) {
  // The log's writer runs on its own thread: what was written last (often
  // why the process ends this way) is on its way out, not yet in the file.
  log::flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

void ask_exit(const platform::AppHandle& app, const QuitOptions& options) {
  if (app.runtime().exit(0)) return;
  if (options.exit_now) options.exit_now(0);
  else end_process_now(0);
}

// The address that reaches a listener bound to an unspecified one.
std::string wake_address(const std::string& bound) {
  if (bound == "0.0.0.0") return "127.0.0.1";
  if (bound == "::" || bound == "[::]") return "::1";
  return bound;
}

void end_streams(host::Host& host) {
  if (!host.streams) return;
  for (const auto& s : host.streams->live_streams()) host.streams->end_stream(s.stream_id, "pc_quit");
  host.streams->reset();
}

void stop_listener(host::Host& host, const QuitLimits& limits) {
  auto& part = host.listener;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<std::size_t>> in_flight;
  auto thread = std::make_shared<std::thread>();
  std::string address;
  std::uint16_t port = 0;
  {
    std::lock_guard lock(part.mutex);
    if (!part.stop || part.stop->exchange(true)) return;  // stopped by an earlier quit
    stop = part.stop;
    in_flight = part.in_flight;
    *thread = std::move(part.thread);
    address = part.local.ip;
    port = part.local.port;
  }
  // The connection only wakes a blocking accept; a full backlog must not
  // keep it waiting for the system's connect time-out.
  (void)run_within([stop, address = wake_address(address), port] { host::request_listener_stop(*stop, address, port); },
                   limits.wake_connect);
  stop->store(true);
  if (thread->joinable()) {
    const bool ended = run_within([thread] { thread->join(); }, limits.listener_thread);
    if (!ended) {
      log::event(log::Level::warn, host::kHostLogTarget, "listener thread still running at quit");
    }
  }
  const std::size_t count = in_flight ? in_flight->load() : 0;
  const bool drained = !in_flight || host::wait_in_flight_drained(*in_flight, limits.drain);
  log::event(log::Level::info, host::kHostLogTarget, "native endpoint stopped",
             {{"in_flight", count}, {"drained", drained}});
}

void stop_https(host::Host& host, const QuitLimits& limits) {
  std::function<void()> notify;
  {
    std::lock_guard lock(host.https_shutdown.mutex);
    host.https_shutdown.grace = limits.https_grace;
    notify = host.https_shutdown.notify;
  }
  // Not awaited: open connections get their grace period on their own.
  if (notify) run_detached(std::move(notify));
}

void stop_discovery(host::Host& host, const QuitLimits& limits) {
  auto state = host.take_discovery();
  if (!state || !state->handle) return;
  auto listener = std::static_pointer_cast<host::DiscoveryListener>(state->handle);
  if (!run_within([listener] { listener->stop(); }, limits.discovery)) {
    log::event(log::Level::warn, host::kHostLogTarget, "discovery still stopping at quit");
  }
}

void stop_mdns(host::Host& host, const QuitLimits& limits) {
  std::optional<host::MdnsState> mdns;
  {
    std::lock_guard lock(host.mdns_mutex);
    mdns = std::exchange(host.mdns, std::nullopt);
  }
  if (!mdns || !mdns->responder) return;
  auto registration = std::static_pointer_cast<host::MdnsRegistration>(mdns->responder);
  (void)run_within([registration] { registration->shutdown(); }, limits.mdns);
}

void stop_links_watcher(host::Host& host, const QuitLimits& limits) {
  std::shared_ptr<void> handle;
  {
    std::lock_guard lock(host.links_watcher_mutex);
    handle = std::exchange(host.links_watcher, nullptr);
  }
  if (!handle) return;
  if (!std::static_pointer_cast<host::LinksWatcher>(handle)->stop(limits.links_watcher)) {
    log::event(log::Level::warn, host::kHostLogTarget, "links watcher still running at quit");
  }
}

void close_sessions(host::Host& host) {
  std::vector<std::shared_ptr<session::SessionHandle>> sessions;
  {
    std::lock_guard lock(host.tables.live_mutex);
    for (const auto& [id, live] : host.tables.live) {
      if (live && live->session) sessions.push_back(live->session);
    }
  }
  // Each Close frame waits at most its own short limit.
  for (const auto& s : sessions) session::close_session(*s);
}

enum class Runs { go_on, end };

// The last snapshot handed to a background writer reaches the disk before
// the exit, within the limit, and with it the backup runs' markers: as they
// stand while the runs go on, or with the runs ended.
void flush_saves(host::Host& host, const QuitLimits& limits, Runs runs) {
  if (host.sync && !host.sync->flush_saves(limits.saves)) {
    log::event(log::Level::warn, host::kHostLogTarget, "sync store not written at quit");
  }
  if (!host.backup) return;
  if (runs == Runs::end) {
    host.backup->end_runs();
  } else {
    host.backup->save_runs();
  }
  if (!host.backup->flush_markers(limits.saves)) {
    log::event(log::Level::warn, host::kHostLogTarget, "backup markers not written at quit");
  }
}

void stop_virtual_camera(const platform::AppHandle& app) {
  const auto streams = app.state<StreamState>();
  if (!streams) return;
  // Dropping the last handle tells the camera's thread to stop; it is not
  // waited for.
  (void)streams->vcam_handle.with([](auto& handle) { return std::exchange(handle, nullptr); });
}

}  // namespace

void stop_host(host::Host& host, const QuitLimits& limits) {
  end_streams(host);
  // Written first: the network steps below may each take their limit, more
  // in all than the end of the user's session leaves the program.
  flush_saves(host, limits, Runs::go_on);
  stop_listener(host, limits);
  stop_https(host, limits);
  stop_discovery(host, limits);
  stop_mdns(host, limits);
  stop_links_watcher(host, limits);
  close_sessions(host);
  // What the sessions' last moments changed; the open runs end here, before
  // their sessions' ends reach the receive workers.
  flush_saves(host, limits, Runs::end);
}

void quit_app(const platform::AppHandle& app, QuitOptions options) {
  if (!app) return;
  const auto& limits = options.limits;
  // Before the slot is read: a start-up that ends later sees it and stops
  // its host itself.
  if (const auto state = app.state<AppState>()) state->quitting.store(true);
  if (auto host = running_host(app)) stop_host(*host, limits);
  // With the sessions closed a file still being sent ends soon; the files
  // queued behind it are dropped, as the outbox is at exit.
  if (!stop_file_deliveries(limits.deliveries)) {
    log::warn("file delivery still running at quit");
  }
  stop_virtual_camera(app);
  ask_exit(app, options);
}

void spawn_quit(const platform::AppHandle& app) {
  run_detached([app] { quit_app(app); });
}

void exit_after_delay(const platform::AppHandle& app, QuitOptions options) {
  std::this_thread::sleep_for(kUpdateExitDelay);
  ask_exit(app, options);
}

}  // namespace velkrin::app
