#pragma once
// What a live session's activity and the network tell the user interface:
// transfer progress (with the timing lines that show how soon data flows
// after a reconnection), the link record a phone gets of the PC's addresses,
// and paired phones seen nearby without a session.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/session/progress.h"
#include "core/wire/frame.h"
#include "host/discovery/discovery_listener.h"
#include "host/service/host.h"

namespace velkrin::host {

// The link record's frame type, and the phone's Caps bit that asks for it.
inline constexpr std::uint8_t kLinkRecordType = 0xCE;
inline constexpr std::uint32_t kCapLinkRecord = 0x4000;
inline constexpr std::size_t kLinkRecordMaxAddrs = 16;

// The session's transfer-progress callback (installed per session): the
// "session resumed" and "transfer first_data" lines, then the progress event.
// Runs on whichever session thread reports; does nothing once the host is gone.
void on_session_event(std::string_view peer_id, const std::weak_ptr<Host>& host, const session::ProgressEvent& notice);

// The kind of the link a session runs over, from its local socket address
// ("a.b.c.d:port" or "[v6]:port"): the kind of the first link with that
// IPv4 address (an IPv4-mapped IPv6 address counts as its IPv4 address);
// "other" when there is none or the address is unknown. Pure.
std::string session_link_kind(const std::optional<std::string>& local_address, const std::vector<NetworkLink>& links);

// The 0xCE frame: {"v": 1, "link", "addrs": [{"ip", "kind"}...] (the first
// 16), "tcp_port", "http_port"}. Pure.
wire::Frame link_record_frame(std::string_view link, const std::vector<NetworkLink>& links, std::uint16_t tcp_port,
                              std::uint16_t http_port);

// Tells the phone (when its Caps ask for it) the link kind and the PC's
// addresses and ports, then, when the kind changed or the record went out,
// logs "session link" and raises the link event. Connection thread or
// "velkrin-links"; the frame is sent before the session's own lock is taken.
void send_session_link(Host& host, std::string_view peer_id, LiveSession& live, const std::vector<NetworkLink>& links);

// A discovery datagram from a phone: a paired, unrevoked, unconnected phone
// is reported nearby once per 45 s of silence. The datagram's device id is a
// claim: it only ever shows a name, never connects or grants anything.
// Discovery thread.
void report_nearby_peer(Host& host, const DiscoveryHint& hint,
                        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Starts the "link-probe" thread for a new session (not joined). A thread
// that cannot be started is logged and skipped: the probe only writes a log
// line.
void spawn_link_probe(std::string peer_id);

}  // namespace velkrin::host
