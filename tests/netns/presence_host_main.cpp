// The PC's network presence on its own, for the namespace tests: discovery
// listener, mDNS registration with the real responder, and the pairing
// window, wired together the way the host wires them. It runs inside the
// test's "pc" network namespace and never anywhere else.
//
// Arguments: --name TEXT, --session-port N, --http-port N (defaults
// "Office PC", 41771, 41772). Standard output: one JSON object per line:
// {"ev":"ready","device_id":...}, {"ev":"hint",...} for each answered query,
// {"ev":"pairing_open","pairing":{...}}, {"ev":"pairing_closed",...}.
// Standard input: one command per line: "open_pairing", "close_pairing",
// "announce", "quit" (end of input quits too). Quitting stops discovery
// (goodbye) and withdraws the mDNS service (goodbyes) before exiting.
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/encoding/encoding.h"
#include "core/identity/device_id.h"
#include "host/discovery/discovery_listener.h"
#include "host/mdns/mdns_registration.h"
#include "host/pairing/pairing_window_host.h"

using namespace velkrin;

namespace {

std::mutex out_mu;

void emit(const nlohmann::ordered_json& j) {
  std::lock_guard lock(out_mu);
  std::cout << j.dump() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = "Office PC";
  std::uint16_t session_port = 41771, http_port = 41772;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--name") name = argv[i + 1];
    else if (key == "--session-port") session_port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
    else if (key == "--http-port") http_port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
  }

  identity::StaticPublicKey static_pk;
  static_pk.fill(0x5A);
  const auto device_id = identity::device_id_from_key(static_pk);
  const auto device_id_text = identity::device_id_text(device_id);

  auto slot = std::make_shared<pairing::PairingSlot>();
  const auto pairing_live = [slot] { return host::pairing_window_live(*slot, identity::steady_clock()); };

  host::DiscoverySlot discovery;
  host::MdnsRegistration mdns([&] {
    return host::MdnsFacts{name, device_id_text, session_port, http_port, pairing_live()};
  });

  host::PairingWindowHostConfig pc;
  pc.slot = slot;
  pc.offer_inputs.session_port = session_port;
  pc.offer_inputs.static_public = static_pk;
  pc.offer_inputs.device_name = name;
  pc.hooks.announce = [&] { host::announce(mdns, discovery); };
  pc.hooks.opened = [](const host::PairingOffer& offer) {
    emit({{"ev", "pairing_open"}, {"pairing", host::pairing_offer_json(offer)}});
  };
  pc.hooks.closed = [](std::string_view reason) { emit({{"ev", "pairing_closed"}, {"reason", reason}}); };
  host::PairingWindowHost pairing(pc);

  host::DiscoveryConfig dc;
  dc.packet_source = host::make_packet_source(device_id, session_port, http_port, name, pairing_live);
  dc.seen = [](const host::DiscoveryHint& h) {
    emit({{"ev", "hint"},
          {"claimed_device_id", identity::device_id_text(h.claimed_device_id)},
          {"claimed_role", h.claimed_role},
          {"claimed_name", h.claimed_name},
          {"from", h.from.addr.text() + ":" + std::to_string(h.from.port)}});
  };
  auto listener = host::DiscoveryListener::start(dc);
  if (!listener) {
    std::cerr << "discovery: " << listener.error().message() << "\n";
    return 1;
  }
  {
    std::lock_guard lock(discovery.mu);
    discovery.listener = std::move(*listener);
  }
  mdns.register_mdns();
  emit({{"ev", "ready"}, {"device_id", device_id_text}, {"mdns", mdns.registered_name().value_or("")}});

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "open_pairing") {
      pairing.open_pairing_window(pairing::new_pairing_window());
    } else if (line == "close_pairing") {
      pairing.close_pairing_window("closed");
    } else if (line == "announce") {
      host::announce(mdns, discovery);
    } else if (line == "quit") {
      break;
    }
  }
  pairing.stop();
  {
    std::lock_guard lock(discovery.mu);
    discovery.listener.reset();
  }
  mdns.shutdown();
  emit({{"ev", "stopped"}});
  return 0;
}
