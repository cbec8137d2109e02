#pragma once
// A small multicast DNS responder (RFC 6762) for the PC's own services: one
// UDP socket on port 5353 joined to 224.0.0.251 on each usable IPv4
// interface, and the thread "velkrin-mdns", which announces each registered
// service three times a second apart, answers queries for it (by multicast,
// or by unicast to the asker's port for one-shot queriers and questions that
// ask for it), and sends goodbyes (TTL 0) when a service is withdrawn.
//
// It does not probe for name conflicts: the names are the PC's own, and a
// conflict would only make a browser list two entries of the same name.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/mdns/mdns_service.h"
#include "platform/net_adapters.h"

namespace velkrin::host::mdns {

// What the publishing code needs of a responder; MdnsResponder is the real
// one, tests use fakes. Calls may come from any thread.
class ServiceResponder {
 public:
  virtual ~ServiceResponder() = default;
  // Publishes the service with the addresses of the PC's interfaces (the
  // responder picks them). Fails, publishing nothing, when check_service
  // refuses the record, a service of the same full name is registered, or the
  // responder has shut down.
  virtual std::expected<void, std::string> register_service(const ServiceRecord& service) = 0;
  // Withdraws the service of that full name with a goodbye; an unknown name
  // is ignored.
  virtual void unregister_service(const DnsName& full_name) = 0;
  // Goodbyes for every registered service, then the responder stops for
  // good. Idempotent.
  virtual void shutdown() = 0;
};

inline constexpr std::uint16_t kMdnsPort = 5353;
inline constexpr std::string_view kMdnsGroup = "224.0.0.251";

struct MdnsResponderConfig {
  // The IPv4 addresses to join the group on, announce from and publish as
  // the host's A records; read at start and at every registration. Empty
  // callable: the addresses of classify_links (no loopback, no link-local).
  std::function<std::vector<platform::Ipv4Address>()> interface_addresses;
  // The announcements after the first, each this long after the previous.
  std::chrono::milliseconds announce_spacing{1000};
  int announcements = 3;
};

class MdnsResponder final : public ServiceResponder {
 public:
  // Binds 0.0.0.0:5353 with address reuse, joins the group on each
  // interface and starts the thread. The error says what failed.
  static std::expected<std::unique_ptr<MdnsResponder>, std::string> start(MdnsResponderConfig config = {});
  ~MdnsResponder() override;  // shutdown()

  std::expected<void, std::string> register_service(const ServiceRecord& service) override;
  void unregister_service(const DnsName& full_name) override;
  void shutdown() override;

 private:
  struct State;
  explicit MdnsResponder(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
  std::thread thread_;
  std::mutex thread_mu_;  // serialises the calls against shutdown
};

}  // namespace velkrin::host::mdns
