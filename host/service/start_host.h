#pragma once
// Host start-up: from a settled HostConfig to a running Host. Loads the
// identity, opens the trust store, binds the session listener and the HTTPS
// server, loads the sync store, starts discovery, mDNS and the listener
// thread, and announces the host ("velkrin host listening", the listening
// event). Publishing the Host to the window shell (AppState, the server
// event) is the caller's part.
//
// Runs on one thread of the asynchronous runtime (the caller's task); blocks
// while the identity loads. A failure leaves nothing running: a server or
// discovery that had started is stopped again, and no port stays bound.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/keystore/key_store.h"
#include "host/links/links_watcher.h"
#include "host/service/host.h"
#include "host/service/host_log.h"
#include "host/service/start_failure.h"

namespace velkrin::host {

inline constexpr std::string_view kPeerConfigError = "PeerConfig: role 2 with http_port must set http_spki_sha256";

struct StartHostInputs {
  // Names, folders, ports, the development token, the copied settings and
  // the hooks (event sink included), as the caller settled them.
  HostConfig config;
  // The key store; null: the protected-file store over data_dir/keys.
  std::shared_ptr<keystore::KeyStore> key_store;
  RuntimeHandle runtime;
  // Off: the service is not advertised over mDNS (tests, loopback runs).
  bool mdns = true;
  // Where the PC's links are read; null: the system's adapters.
  std::shared_ptr<const NetworkLinksSource> links_source;
  // Tests only: asked once every listener and discovery have started, just
  // before the listener thread would; a text fails start-up with it there.
  std::function<std::optional<std::string>()> late_fault;
};

// The Host, running, or why it is not: the error's display text and, for a
// damaged or missing file of the PC's own state (trusted.json, a key file,
// the protection key), which one. Any thread; blocking.
std::expected<std::shared_ptr<Host>, StartFailure> start_host_service(StartHostInputs inputs);

}  // namespace velkrin::host
