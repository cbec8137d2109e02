/*
 * Answers questions about phones by copying from the host's tables under their locks and working
 * on the copies. paired_devices and live_sessions are the copying steps that the row, handle and
 * nearby lists build on, while the single-phone look-ups search a table in place. The overloads
 * taking a weak pointer first lock it, which keeps the host alive for the look-up. No function
 * here holds one mutex while taking another, and that must stay so to rule out lock-order
 * deadlocks.
 */
#include "host/service/peers.h"

#include <algorithm>
#include <set>

namespace velkrin::host {

std::vector<identity::TrustedDevice> paired_devices(Host& host) {
  const auto& trust = host.trust_store();
  std::lock_guard lock(trust->mutex);
  return trust->store.devices;
}

PeerDescription find_paired_device(Host& host, std::string_view device_id) {
  for (const auto& d : paired_devices(host)) {
    // A revoked device keeps its name here but loses auto-accept, whatever its stored flag says.
    if (d.device_id == device_id) return {std::string(device_id), d.name, d.auto_accept && !d.revoked};
  }
  // Reads the store a second time under a new lock, usually ending in "dev token" or "?"; a device
  // paired between the two looks would give its name.
  return {std::string(device_id), principal_name(host, device_id), false};
}

std::string principal_name(Host& host, std::string_view principal) {
  // Decided before the store is searched, so a paired device with the id "dev" would not show its
  // own name.
  if (principal == "dev") return "dev token";
  const auto& trust = host.trust_store();
  std::lock_guard lock(trust->mutex);
  for (const auto& d : trust->store.devices) {
    if (d.device_id == principal) return d.name;
  }
  return "?";
}

std::vector<std::pair<std::string, std::shared_ptr<LiveSession>>> live_sessions(Host& host) {
  std::lock_guard lock(host.tables.live_mutex);
  // The copied shared pointers keep each entry alive for the caller even if the session leaves the
  // table meanwhile.
  return {host.tables.live.begin(), host.tables.live.end()};
}

std::vector<std::pair<std::string, std::shared_ptr<session::SessionHandle>>> session_handles(Host& host) {
  std::vector<std::pair<std::string, std::shared_ptr<session::SessionHandle>>> out;
  for (auto& [id, live] : live_sessions(host)) {
    if (live && live->session) out.emplace_back(id, live->session);
  }
  return out;
}

namespace {

// Returns a copy made under link_mutex, so the caller never reads the string while another thread
// changes it.
std::string link_kind_of(LiveSession& live) {
  std::lock_guard lock(live.link_mutex);
  return live.link_kind;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> session_rows_for_tray(Host& host) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [id, live] : live_sessions(host)) out.emplace_back(live->name, link_kind_of(*live));
  return out;
}

std::vector<std::pair<std::string, std::string>> session_rows(Host& host) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [id, live] : live_sessions(host)) out.emplace_back(id, link_kind_of(*live));
  return out;
}

std::vector<std::string> session_list(Host& host, std::chrono::steady_clock::time_point now) {
  // The connected, nearby and paired sets are copied one after another, so the result may mix
  // slightly different moments.
  std::set<std::string, std::less<>> connected;
  for (auto& [id, live] : live_sessions(host)) connected.insert(id);
  std::map<std::string, NearbyPhone, std::less<>> nearby;
  {
    std::lock_guard lock(host.tables.nearby_mutex);
    nearby = host.tables.nearby;
  }
  std::vector<std::string> out;
  for (const auto& d : paired_devices(host)) {
    if (d.revoked || connected.contains(d.device_id)) continue;
    // A phone without a sighting is left out. Ages are cut to whole seconds before the comparison:
    // 44.9 s becomes 44 and is listed, 45.0 s is not.
    auto it = nearby.find(d.device_id);
    if (it == nearby.end()) continue;
    // A sighting "later than now" counts as fresh: the clocks of two threads
    // may disagree by a little.
    if (it->second.seen > now ||
        std::chrono::duration_cast<std::chrono::seconds>(now - it->second.seen) < kNearbyFresh) {
      out.push_back(d.device_id);
    }
  }
  return out;
}

std::shared_ptr<session::SessionHandle> session_for_peer(Host& host, std::string_view device_id) {
  std::lock_guard lock(host.tables.live_mutex);
  const auto it = host.tables.live.find(device_id);
  // A null entry is treated like a missing one; an entry whose session is unset also ends in null.
  if (it == host.tables.live.end() || !it->second) return nullptr;
  return it->second->session;
}

std::vector<std::string> connected_peers(Host& host) {
  std::vector<std::string> ids;
  std::lock_guard lock(host.tables.live_mutex);
  for (const auto& [id, live] : host.tables.live) ids.push_back(id);
  return ids;
}

std::shared_ptr<session::SessionHandle> session_for_peer(const std::weak_ptr<Host>& host, std::string_view device_id) {
  const auto h = host.lock();
  return h ? session_for_peer(*h, device_id) : nullptr;
}

bool clipboard_read_allowed(const std::weak_ptr<Host>& host, std::string_view device_id) {
  // Declared before the lock guard, so the mutex is released before this reference to the host is
  // dropped.
  const auto h = host.lock();
  if (!h) return false;
  std::lock_guard lock(h->device_prefs_mutex);
  return companion::clipboard_read_allowed(h->device_prefs, device_id);
}

}  // namespace velkrin::host
