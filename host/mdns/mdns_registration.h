#pragma once
// The PC's advertisement by DNS-SD over multicast DNS: the service
// "_velkrin._tcp" in ".local." with the session port and a TXT record of
// protocol versions, device id, name, role, HTTPS port and whether a pairing
// window is open. register_mdns (re)publishes it; announce republishes it and
// sends one discovery announce, whenever something it carries has changed.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "host/discovery/discovery_listener.h"
#include "host/mdns/mdns_responder.h"

namespace velkrin::host {

inline constexpr std::string_view kMdnsServiceType = "_velkrin._tcp.local.";

// What the advertisement carries, read afresh at every registration.
struct MdnsFacts {
  std::string device_name;
  std::string device_id_text;  // 26 base32 characters
  std::uint16_t session_port = 0;
  std::uint16_t http_port = 0;
  bool pairing_open = false;  // a window within its lifetime
};

// The record: instance name and host label are the device name cut to 63
// bytes at a character boundary (a DNS label holds no more; a character is
// never split), the host label with "-" for each space; TXT "v" "0.1",
// "vmin" "0.0", "id", "n" (the name cut the same way), "r" "2", "hp" and
// "pw" ("1" or "0").
mdns::ServiceRecord mdns_service_record(const MdnsFacts& facts);

using ResponderFactory = std::function<std::expected<std::unique_ptr<mdns::ServiceResponder>, std::string>()>;

// The host's mDNS slot with what fills it. One per host; its calls may come
// from any thread and are serialised by the slot's mutex.
class MdnsRegistration {
 public:
  // facts is called at every registration, before the slot is locked (it may
  // lock the pairing slot). enabled false: register_mdns does nothing. The
  // factory starts the responder; by default an MdnsResponder.
  explicit MdnsRegistration(std::function<MdnsFacts()> facts, bool enabled = true, ResponderFactory factory = {});
  ~MdnsRegistration();  // shutdown()
  MdnsRegistration(const MdnsRegistration&) = delete;
  MdnsRegistration& operator=(const MdnsRegistration&) = delete;

  // Starts the responder when there is none (a failure is logged at warn
  // level "mdns unavailable: <error>" and retried on the next call),
  // withdraws the service registered last, then registers the current
  // record (a refusal is logged "mdns publish: <error>"; the PC is then not
  // advertised until a later call succeeds).
  void register_mdns();

  // The quit path: takes the responder out, withdraws the current service
  // and shuts the responder down. Later register_mdns calls start anew.
  void shutdown();

  // The full name registered last ("<instance>._velkrin._tcp.local."), if any.
  std::optional<std::string> registered_name() const;

 private:
  std::function<MdnsFacts()> facts_;
  bool enabled_;
  ResponderFactory factory_;
  mutable std::mutex mu_;
  std::unique_ptr<mdns::ServiceResponder> responder_;  // guarded by mu_
  std::optional<mdns::DnsName> full_name_;             // guarded by mu_
};

// register_mdns, then, under the discovery slot's lock, one discovery
// announce when discovery runs. The mDNS lock is released before.
void announce(MdnsRegistration& mdns, DiscoverySlot& discovery);

}  // namespace velkrin::host
