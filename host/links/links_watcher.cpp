/*
 * Polls the network links on a detached thread and passes each change on to the Host, its live
 * sessions and the announce. The polling loop, watch_links, knows nothing of threads: it gets its
 * source, its pause and its actions from outside, and spawn_links_watcher supplies a pause tied to
 * the stop flag. Handle and thread share only the Shared block, whose one mutex and condition
 * variable carry both the stop request and the end signal.
 */
#include "host/links/links_watcher.h"

#include <utility>

#include "core/log/log.h"
#include "host/service/start_host.h"
#include "platform/thread_name.h"

namespace velkrin::host {

std::vector<NetworkLink> network_links_of(const std::vector<Link>& links) {
  std::vector<NetworkLink> out;
  out.reserve(links.size());
  for (const auto& l : links) out.push_back({std::string(l.kind), l.addr.text()});
  return out;
}

std::shared_ptr<const NetworkLinksSource> default_network_links_source() {
  return std::make_shared<const NetworkLinksSource>([] { return network_links_of(classify_links()); });
}

std::string links_log_text(const std::vector<NetworkLink>& links) {
  std::string out;
  for (const auto& l : links) {
    if (!out.empty()) out += ", ";
    out += l.ipv4;
    out += '=';
    out += l.kind;
  }
  return out;
}

namespace {

void follow_change(Host& host, const std::vector<NetworkLink>& current, const LinksChangeActions& actions) {
  {
    std::lock_guard lock(host.links_mutex);
    host.links = current;
  }
  // The copied shared pointers keep each session alive while send_link runs, even if it leaves the
  // table meanwhile.
  std::vector<std::pair<std::string, std::shared_ptr<LiveSession>>> phones;
  {
    std::lock_guard lock(host.tables.live_mutex);
    phones.assign(host.tables.live.begin(), host.tables.live.end());
  }
  if (actions.send_link) {
    for (const auto& [device_id, live] : phones) actions.send_link(host, device_id, live, current);
  }
  if (actions.reannounce) actions.reannounce(host);
}

}  // namespace

void watch_links(std::shared_ptr<const NetworkLinksSource> source, const LinksPause& pause,
                 std::weak_ptr<Host> weak_host, LinksChangeActions actions) {
  // The first read is only the baseline: it is neither logged nor stored in the Host.
  std::vector<NetworkLink> previous = (*source)();
  while (pause()) {
    auto current = (*source)();
    if (current != previous) {
      log::event(log::Level::info, kHostLogTarget, "network links changed", {{"links", links_log_text(current)}});
      // Held only for this pass: the watcher never keeps a quitting host.
      if (const auto host = weak_host.lock()) follow_change(*host, current, actions);
      // Updated even when the Host is gone, so one change is logged once and not at every later
      // poll.
      previous = std::move(current);
    }
  }
}

bool LinksWatcher::Shared::pause(std::chrono::milliseconds interval) {
  std::unique_lock lock(mu);
  // wait_for returns the predicate's value, so a stop set before or during the wait gives false at
  // once, and a spurious wake-up goes back to waiting.
  return !cv.wait_for(lock, interval, [&] { return stop; });
}

void LinksWatcher::Shared::set_stop() {
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_all();
}

LinksWatcher::~LinksWatcher() { shared_->set_stop(); }

bool LinksWatcher::stop(std::chrono::milliseconds limit) {
  shared_->set_stop();
  // Without a thread there is nothing to wait for, hence true. On the watcher thread the answer is
  // false, since a thread waiting for its own end would only run into the limit.
  if (!started_ || std::this_thread::get_id() == thread_id_) return !started_;
  std::unique_lock lock(shared_->mu);
  return shared_->cv.wait_for(lock, limit, [&] { return shared_->ended; });
}

std::shared_ptr<LinksWatcher> spawn_links_watcher(std::shared_ptr<const NetworkLinksSource> source,
                                                  std::weak_ptr<Host> host, LinksChangeActions actions,
                                                  std::chrono::milliseconds interval) {
  auto watcher = std::shared_ptr<LinksWatcher>(new LinksWatcher());
  try {
    // The thread captures the Shared block, not the watcher, so dropping the last handle still
    // runs the destructor, which sets the stop.
    std::thread thread([shared = watcher->shared_, source = std::move(source), host = std::move(host),
                        actions = std::move(actions), interval]() mutable {
      platform::set_current_thread_name("velkrin-links");
      watch_links(std::move(source), [&shared, interval] { return shared->pause(interval); }, std::move(host),
                  std::move(actions));
      std::lock_guard lock(shared->mu);
      shared->ended = true;
      shared->cv.notify_all();
    });
    watcher->thread_id_ = thread.get_id();
    // Quitting waits for it through the end signal, with a time limit.
    thread.detach();
    watcher->started_ = true;
  } catch (const std::system_error& e) {
    log::event(log::Level::warn, kHostLogTarget, "links watcher not started", {{"error", e.what()}});
  }
  return watcher;
}

}  // namespace velkrin::host
