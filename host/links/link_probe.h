#pragma once
// The state of the PC's own Wi-Fi link when a phone's session comes up,
// written once to the log: band, radio type and receive and transmit rates
// of the connected wireless interface, as "netsh wlan show interfaces"
// reports them. Produces nothing else.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/net_adapters.h"

namespace velkrin::host {

inline constexpr std::chrono::milliseconds kLinkProbeLimit{2000};

// One interface block of the report.
struct WlanInterface {
  bool connected = false;
  std::optional<std::string> band, radio, rx, tx;
  bool operator==(const WlanInterface&) const = default;
};

// The report's blocks in order. Each line (split at line feeds, one trailing
// carriage return dropped) is "key : value" (else "key: value"), both
// trimmed; "Name" opens a block, "State" sets connected (the value
// "connected" in any ASCII case), "Band", "Radio type", "Receive rate
// (Mbps)" and "Transmit rate (Mbps)" fill their field; other keys, and lines
// before the first "Name", change nothing. Keys match exactly. Bytes that
// are not UTF-8 are replaced first.
std::vector<WlanInterface> parse_wlan_interfaces(std::string_view report);

// The one log line: "link wifi" with peer, band, radio, rx_mbit, tx_mbit
// (spaces as "_", "?" when missing) for the first connected block with a
// rate, else "link unknown" with peer and reason "no_connected_wifi",
// "netsh_failed" or "timeout".
struct LinkProbeLine {
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  bool operator==(const LinkProbeLine&) const = default;
};
LinkProbeLine link_probe_line(std::string_view peer,
                              const std::expected<std::string, platform::WlanReportFailure>& report);

// Runs the report (at most about 2 s) and logs its line at info level, on the
// calling thread; meant for a thread of its own per session.
void probe_link(std::string_view peer, const platform::NetAdapters& adapters = platform::system_net_adapters());

}  // namespace velkrin::host
