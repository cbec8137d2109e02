#pragma once
// The links watcher: one thread, "velkrin-links", that polls the PC's network
// links and, when they change, makes what depends on the PC's addresses
// follow: the Host's list of links, every connected phone's copy of the link
// record, the mDNS registration and the discovery announce.
//
// Threads: the watcher holds the Host only weakly and only for one pass of a
// change, so it never keeps a quitting program alive. It takes the Host's
// links lock and the live-session lock one at a time and calls the actions
// with no lock held, so a slow phone never blocks the session table.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/links/links.h"
#include "host/service/host.h"

namespace velkrin::host {

inline constexpr std::chrono::milliseconds kLinksPollInterval{2000};

// The current links, in the order found. Shared; called on the watcher thread.
using NetworkLinksSource = std::function<std::vector<NetworkLink>()>;

// The default source: classify_links over the system's adapters.
std::shared_ptr<const NetworkLinksSource> default_network_links_source();
std::vector<NetworkLink> network_links_of(const std::vector<Link>& links);

// What a change sets off besides the Host's own list. Empty members are
// skipped. Each is called on the watcher thread with no Host lock held;
// failures are theirs to handle (the watcher goes on with the next phone).
struct LinksChangeActions {
  // Tells one connected phone the new links (its link record and the "link"
  // host event).
  std::function<void(Host&, const std::string& device_id, const std::shared_ptr<LiveSession>&,
                      const std::vector<NetworkLink>&)>
      send_link;
  // Announces the PC again: mDNS registration, then one discovery packet
  // when discovery runs.
  std::function<void(Host&)> reannounce;
};

// "192.168.1.20=wifi" for each link, joined by ", ": the log line's links.
std::string links_log_text(const std::vector<NetworkLink>& links);

// Waits until the next poll is due; false once the watcher is to stop
// (then at once, without waiting out the interval).
using LinksPause = std::function<bool()>;

// The watcher's body: reads the source once, then after every pause reads it
// again and, when the list differs (order counts), logs "network links
// changed" and, while the Host exists, stores the list, calls send_link for
// every live session in the table's order and reannounces. Returns when a
// pause says stop.
void watch_links(std::shared_ptr<const NetworkLinksSource> source, const LinksPause& pause,
                 std::weak_ptr<Host> host, LinksChangeActions actions);

// The running watcher: its stop flag and the signal of its thread's end.
// Owned by whoever keeps it (the Host's watcher slot); the thread itself is
// not joined, so dropping the handle without stop() leaves it running until
// the process ends.
class LinksWatcher {
 public:
  // The thread ends with its handle (at once when it is waiting for its next
  // poll), without a wait: a host that goes away, or a start that failed,
  // leaves no watcher behind.
  ~LinksWatcher();
  // Sets the stop flag and waits for the thread, at most limit; true when it
  // has ended. On the watcher thread itself it only sets the flag. Any
  // thread; a second call only waits again.
  bool stop(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));
  // False when the thread could not be started.
  bool started() const { return started_; }

 private:
  friend std::shared_ptr<LinksWatcher> spawn_links_watcher(std::shared_ptr<const NetworkLinksSource>,
                                                           std::weak_ptr<Host>, LinksChangeActions,
                                                           std::chrono::milliseconds);
  struct Shared {
    // The wait between polls, on the stop itself: an idle watcher wakes only
    // to poll. False once stopped.
    bool pause(std::chrono::milliseconds interval);
    void set_stop();
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;   // guarded by mu
    bool ended = false;  // guarded by mu
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::thread::id thread_id_;
  bool started_ = false;
};

// Starts "velkrin-links". The handle's started() is false when the thread
// could not be made; start-up then runs without a watcher.
std::shared_ptr<LinksWatcher> spawn_links_watcher(std::shared_ptr<const NetworkLinksSource> source,
                                                  std::weak_ptr<Host> host, LinksChangeActions actions,
                                                  std::chrono::milliseconds interval = kLinksPollInterval);

}  // namespace velkrin::host
