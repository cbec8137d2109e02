#pragma once
// For the tests of the PC's sends: a real Host with a fresh identity kept in
// memory and no listener, and phones put into its live-session table from
// socket-pair sessions (session_test_util.h).
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "companion/sync/clip_history.h"
#include "core/keystore/memory_key_store.h"
#include "core/session/session_test_util.h"
#include "host/identity/load_identity.h"
#include "host/service/host.h"

namespace velkrin::host::testkit {

// nullptr when the identity cannot be made.
inline std::shared_ptr<Host> make_host(const std::filesystem::path& data_dir) {
  keystore::MemoryKeyStore store;
  auto identity = load_identity(store, "Desk");
  if (!identity) return nullptr;
  HostParts parts;
  parts.config = default_host_config(data_dir);
  parts.config.name = "Desk";
  parts.identity.static_private = identity->static_private;
  parts.identity.static_public = identity->static_public;
  parts.identity.tls.cert = identity->tls.cert;
  auto host = Host::create(std::move(parts));
  return host ? *host : nullptr;
}

inline void add_phone(Host& host, const std::string& id, session::testkit::SessionRig& rig) {
  auto live = std::make_shared<LiveSession>();
  live->name = id;
  live->session = rig.accepted->session;
  std::lock_guard lock(host.tables.live_mutex);
  host.tables.live[id] = std::move(live);
}

inline std::vector<companion::sync::ClipItem> history(Host& host) {
  std::lock_guard lock(host.sync->mutex);
  return companion::sync::clip_items(host.sync->replica.streams);
}

// The number of history operations the PC's own device has written.
inline std::size_t history_ops(Host& host) {
  std::lock_guard lock(host.sync->mutex);
  const auto& streams = host.sync->replica.streams;
  const auto clip = streams.find(std::string(companion::sync::kClipNamespace));
  if (clip == streams.end()) return 0;
  const auto log = clip->second.logs.find(host.sync->replica.device);
  return log == clip->second.logs.end() ? 0 : log->second.size();
}

}  // namespace velkrin::host::testkit
