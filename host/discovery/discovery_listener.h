#pragma once
// The PC's side of the discovery datagrams (core/discovery/discovery_packet.h)
// on UDP port 41771: one socket joined to the group 224.0.0.169 and the
// thread "velkrin-discovery", which announces the PC every 5 s, answers
// phones' queries by unicast to the port they came from, passes each answered
// query on as a hint, and says goodbye when it stops.
//
// The thread owns the socket; every send, announce() included, runs on it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/discovery/discovery_packet.h"
#include "host/links/links.h"
#include "host/net/ports.h"

namespace velkrin::host {

inline constexpr std::string_view kDiscoveryGroup = "224.0.0.169";
inline constexpr std::chrono::milliseconds kAnnounceInterval{5000};

// The PC's own datagram of a kind. Called on the discovery thread; it may
// lock the pairing slot briefly to read whether a window is open.
using PacketSource = std::function<discovery::DiscoveryPacket(discovery::DiscoveryKind)>;

// What an answered query says about its sender. None of it is authenticated:
// anyone on the network can send any device id. It is a hint that a paired
// phone may be near and nothing more: it never marks a phone connected or
// trusted, never updates a stored address, and grants nothing. Trust comes
// from the Noise handshake alone.
struct DiscoveryHint {
  discovery::DeviceId claimed_device_id{};
  std::uint8_t claimed_role = 0;  // 1 for a phone
  std::string claimed_name;
  Ipv4Endpoint from;  // the datagram's source
};
// Called on the discovery thread after the reply was sent (or failed); may
// take host locks, must not block for long.
using HintCallback = std::function<void(const DiscoveryHint&)>;

struct DiscoveryConfig {
  std::string bind_address = "0.0.0.0";  // numeric IPv4
  std::uint16_t port = kDiscoveryPort;   // 0: any free port (tests)
  PacketSource packet_source;            // required
  HintCallback seen;                     // optional
  // The group joined, and where announces and the goodbye go (on the bound
  // port unless group_port says otherwise). Tests that run outside a network
  // namespace give a loopback receiver here: the join then fails (logged) and
  // no multicast, not even a membership report, leaves the machine.
  std::string group = std::string(kDiscoveryGroup);
  std::uint16_t group_port = 0;
  // Further unicast targets of every announce (not of the goodbye), for the
  // bound port: the phone when the PC is on its Personal Hotspot. Empty: the
  // hotspot phone found from the system's addresses (on_iphone_hotspot of
  // local_addresses).
  std::function<std::vector<Ipv4Endpoint>(std::uint16_t port)> extra_targets;
  std::chrono::milliseconds announce_interval = kAnnounceInterval;
};

class DiscoveryListener {
 public:
  // Opens and binds the socket (address reuse on; broadcast on, multicast
  // hops 1 and multicast loopback off, each best effort), joins the group
  // (a failure is only logged: "discovery: join multicast failed (...);
  // unicast queries still answered") and starts the thread. Fails when the
  // socket cannot be opened, set to reuse, bound or read back, or the thread
  // not started; then nothing is left open.
  static std::expected<std::unique_ptr<DiscoveryListener>, std::error_code> start(DiscoveryConfig config);

  // stop().
  ~DiscoveryListener();
  DiscoveryListener(const DiscoveryListener&) = delete;
  DiscoveryListener& operator=(const DiscoveryListener&) = delete;

  // One announce now, to the group and the extra targets, sent from the
  // discovery thread shortly after the call; does not move the 5-second
  // cycle. Any thread; nothing happens once stopping has begun.
  void announce();

  // Sends the goodbye (to the group only), closes the socket and waits for
  // the thread. Idempotent. Any thread but the discovery thread itself
  // (callbacks must not stop their own listener).
  void stop();

  // The bound address; its port is the discovery port.
  Ipv4Endpoint local_endpoint() const { return local_; }

 private:
  struct State;
  DiscoveryListener(std::shared_ptr<State> state, Ipv4Endpoint local);

  std::shared_ptr<State> state_;
  Ipv4Endpoint local_;
  std::thread thread_;
  std::mutex stop_mu_;  // serialises stop()
};

// The host's discovery slot: the running listener, when discovery runs.
struct DiscoverySlot {
  std::mutex mu;
  std::unique_ptr<DiscoveryListener> listener;  // guarded by mu
};

// The PC's packet source: pc_discovery_packet with the pairing flag read from
// pairing_open at each call (any thread).
PacketSource make_packet_source(const discovery::DeviceId& device_id, std::uint16_t session_port,
                                std::uint16_t http_port, std::string device_name, std::function<bool()> pairing_open);

}  // namespace velkrin::host
