#pragma once
// Who is paired and who is connected: small look-ups over the host's trust
// store, live-session table and nearby table. Each takes one host lock at a
// time and hands out copies, so no caller works under a host lock. Any thread.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/identity/trust_store.h"
#include "host/service/host.h"

namespace velkrin::host {

// A phone seen this recently on the network (and not connected) is offered
// as nearby.
inline constexpr std::chrono::seconds kNearbyFresh{45};

struct PeerDescription {
  std::string id;
  std::string name;
  bool auto_accepted = false;
  bool operator==(const PeerDescription&) const = default;
};

// A copy of the paired-device list, taken under the trust-store lock.
std::vector<identity::TrustedDevice> paired_devices(Host& host);

// The device's name and whether its files are taken without asking (its
// auto_accept flag, and not revoked); an unknown id gets principal_name and
// false.
PeerDescription find_paired_device(Host& host, std::string_view device_id);

// "dev token" for "dev"; else the name of the first paired device (revoked
// or not) with that id; else "?".
std::string principal_name(Host& host, std::string_view principal);

// One pair per live session: the device id text and its session; in the
// table's order; entries without a session are left out; empty when no phone
// is connected. Takes the live-session lock.
std::vector<std::pair<std::string, std::shared_ptr<session::SessionHandle>>> session_handles(Host& host);

// The live session of one phone (device id text); null when it has none.
// Takes the live-session lock for the look-up only.
std::shared_ptr<session::SessionHandle> session_for_peer(Host& host, std::string_view device_id);

// The device id text of every connected phone, in the live-session table's
// order; empty when none is connected. Takes the live-session lock.
std::vector<std::string> connected_peers(Host& host);

// The live session of one phone while the host exists; null when the host
// is gone or the phone has no live session. A handle taken earlier keeps
// naming its own (perhaps closed) session.
std::shared_ptr<session::SessionHandle> session_for_peer(const std::weak_ptr<Host>& host, std::string_view device_id);

// Whether the phone may read the PC clipboard: only a stored yes allows it;
// a phone without a preference, or a host that is gone, is refused. Takes
// the preference lock for the look-up only.
bool clipboard_read_allowed(const std::weak_ptr<Host>& host, std::string_view device_id);

// The live sessions' entries, copied under the table lock.
std::vector<std::pair<std::string, std::shared_ptr<LiveSession>>> live_sessions(Host& host);

// Rows for the tray (peer name, link kind) and for the peer list (device id,
// link kind); each link kind read under its session's own lock, after the
// table's lock is released.
std::vector<std::pair<std::string, std::string>> session_rows_for_tray(Host& host);
std::vector<std::pair<std::string, std::string>> session_rows(Host& host);

// Paired phones that are not revoked, have no live session, and were seen on
// the network less than 45 s ago (or at an instant later than now); in the
// trust store's order.
std::vector<std::string> session_list(Host& host,
                                      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace velkrin::host
