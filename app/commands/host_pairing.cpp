/*
 * Gives commands the pairing window of a host. A host that already carries one is answered with
 * it; otherwise one window is made per host and kept in a map under a mutex. The window reports
 * back through hooks that hold the host weakly, so neither the map nor a hook keeps a host alive.
 */
#include "app/commands/host_pairing.h"

#include <map>
#include <mutex>

#include "host/mdns/mdns_registration.h"

namespace velkrin::app {

namespace {

// Republishes the mDNS record, which reads the open flag afresh.
void announce(host::Host& host) {
  // The pointer is copied under the lock and used after it is released, so registering does not
  // hold mdns_mutex and the responder stays alive meanwhile.
  std::shared_ptr<void> responder;
  {
    std::lock_guard lock(host.mdns_mutex);
    if (host.mdns) responder = host.mdns->responder;
  }
  if (responder) static_cast<host::MdnsRegistration*>(responder.get())->register_mdns();
}

// Owns the window but only watches the host, whose expiry marks the entry for removal.
struct Entry {
  std::weak_ptr<host::Host> host;
  std::shared_ptr<host::PairingWindowHost> pairing;
};

std::mutex g_mu;
std::map<const host::Host*, Entry> g_entries;  // guarded by g_mu

std::shared_ptr<host::PairingWindowHost> make(const std::shared_ptr<host::Host>& host) {
  const std::weak_ptr<host::Host> weak = host;
  const auto slot = host->session_settings().pairing_slot;
  host::PairingWindowHostConfig config;
  config.slot = slot;
  config.offer_inputs.bind_address = host->config().bind_addr;
  config.offer_inputs.session_port = host->server_info_snapshot().tcp.port;
  std::copy(host->session_settings().static_public.begin(), host->session_settings().static_public.end(),
            config.offer_inputs.static_public.begin());
  config.offer_inputs.device_name = host->config().name;
  // Each hook locks the weak pointer first and does nothing once the host is gone.
  config.hooks.announce = [weak] {
    if (auto h = weak.lock()) announce(*h);
  };
  config.hooks.opened = [weak](const host::PairingOffer& offer) {
    if (auto h = weak.lock()) h->emit(host::HostEvent{host::events::PairingOpen{offer}});
  };
  config.hooks.closed = [weak](std::string_view reason) {
    if (auto h = weak.lock()) h->emit(host::HostEvent{host::events::PairingClosed{std::string(reason)}});
  };
  config.hooks.progress = [weak](std::string_view stage) {
    if (auto h = weak.lock()) h->emit(host::HostEvent{host::events::PairingProgress{std::string(stage)}});
  };
  return std::make_shared<host::PairingWindowHost>(std::move(config));
}

}  // namespace

std::shared_ptr<host::PairingWindowHost> host_pairing(const std::shared_ptr<host::Host>& host) {
  if (!host) return nullptr;
  if (host->pairing) return host->pairing;  // the one start-up made
  std::lock_guard lock(g_mu);
  // Entries of hosts that are gone (tests make many) are dropped here.
  std::erase_if(g_entries, [](const auto& kv) { return kv.second.host.expired(); });
  // The key is a bare address, which a new host may reuse, so expired entries must be erased
  // before this lookup.
  auto& entry = g_entries[host.get()];
  if (!entry.pairing) entry = Entry{host, make(host)};
  return entry.pairing;
}

}  // namespace velkrin::app
