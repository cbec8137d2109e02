/*
 * Builds a real Host from fixed test values, and lets tests put phones and sessions straight into
 * its tables. Each of the two table helpers fills in its entry first and holds that table's mutex
 * only for the insertion.
 */
#include "app/testing/test_host.h"

#include "core/keystore/memory_key_store.h"
#include "host/identity/load_identity.h"

namespace velkrin::app::testing {

std::shared_ptr<host::Host> make_test_host(const std::filesystem::path& data_dir, host::HostEventSink sink,
                                           const std::function<void(host::HostParts&)>& adjust) {
  keystore::MemoryKeyStore store;
  auto identity = host::load_identity(store, "Desk");
  if (!identity) return nullptr;
  host::HostParts parts;
  parts.config = host::default_host_config(data_dir);
  parts.config.name = "Desk";
  parts.config.hooks.event_sink = std::move(sink);
  parts.trust_store = std::make_shared<session::SharedTrustStore>();
  parts.trust_store->store.path = data_dir / "trusted.json";
  parts.identity.static_private = identity->static_private;
  parts.identity.static_public = identity->static_public;
  parts.identity.tls.cert = identity->tls.cert;
  parts.tcp = {"127.0.0.1", 41771};
  parts.http = {"127.0.0.1", 41772};
  // Runs after the defaults are set, so it can override any of them.
  if (adjust) adjust(parts);
  auto host = host::Host::create(std::move(parts));
  // A failed create gives nullptr too, just as a failed identity does.
  return host ? *host : nullptr;
}

void add_paired(host::Host& host, const std::string& device_id, const std::string& name) {
  identity::TrustedDevice d;
  d.device_id = device_id;
  d.name = name;
  d.role = 1;  // a phone
  std::lock_guard lock(host.trust_store()->mutex);
  // Appends without looking for the id: the same id twice makes two entries.
  host.trust_store()->store.devices.push_back(std::move(d));
}

void add_live(host::Host& host, const std::string& device_id, const std::string& name) {
  auto live = std::make_shared<host::LiveSession>();
  live->name = name;
  std::lock_guard lock(host.tables.live_mutex);
  // Keyed by device id, so a second call for one phone replaces its session.
  host.tables.live[device_id] = std::move(live);
}

}  // namespace velkrin::app::testing
