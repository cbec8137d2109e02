/*
 * Builds the PC's Host from the parts start-up hands over and keeps the state the rest of the host
 * shares. Host::create derives the server info first, because a certificate whose pin cannot be
 * read must stop the creation; the constructor then takes the given parts, makes defaults for
 * several absent ones and fills the session settings. Later, emit passes events to the configured
 * sink, and the discovery functions share one mutex, so a snapshot carries a UDP address only
 * while a discovery state is set.
 */
#include "host/service/host.h"

#include <utility>

#include "companion/catalog/catalog.h"
#include "core/encoding/encoding.h"
#include "core/identity/device_id.h"
#include "core/keystore/certificate_pin.h"
#include "host/identity/id_record.h"
#include "platform/shell_exec.h"
#include "platform/user_protect.h"

namespace velkrin::host {

// The slot holds a weak reference, so a manager that keeps the slot does not keep the Host alive.
// Until fill is called, and again once the Host is gone, lock() returns null, which callers must
// check.
void WeakHostSlot::fill(const std::shared_ptr<Host>& host) {
  std::lock_guard lock(mutex_);
  host_ = host;
}

std::shared_ptr<Host> WeakHostSlot::lock() const {
  std::lock_guard lock(mutex_);
  return host_.lock();
}

// Fails only when the certificate gives no pin. The hex and base64 texts are two forms of that one
// pin, and the device id is derived from the static public key, so a new key means a new id.
std::expected<ServerInfo, wire::ProtocolError> make_server_info(const HostConfig& config,
                                                                const crypto::X25519Public& static_public,
                                                                ByteView certificate_der, SocketAddress tcp,
                                                                SocketAddress http, std::optional<SocketAddress> udp) {
  auto pin = keystore::spki_from_cert_der(certificate_der);
  if (!pin) return std::unexpected(pin.error());
  ServerInfo info;
  info.name = config.name;
  info.device_id = identity::device_id_text_for_key(static_public);
  info.static_pk = encoding::hex_encode(static_public);
  info.spki_sha256 = keystore::spki_pin_hex(*pin);
  info.spki_sha256_b64 = keystore::spki_pin_base64(*pin);
  info.keystore = std::string(platform::user_protect_label());
  info.data_dir = config.data_dir;
  info.inbox_dir = config.inbox_dir;
  info.tcp = std::move(tcp);
  info.http = std::move(http);
  info.udp = std::move(udp);
  return info;
}

namespace {

std::shared_ptr<open::OpenState> make_open_state(const std::shared_ptr<OpenManager>& manager, HostEventSink events) {
  open::OpenHooks hooks{[](const std::filesystem::path& p) -> std::expected<void, std::string> {
                          auto opened = platform::shell_open_file(p);
                          if (opened) return {};
                          // The user's words for the common case; the system's for the rest.
                          if (opened.error().kind == platform::ShellOpenFailure::Kind::no_app) {
                            // This text comes from the catalog, by key, so it follows the
                            // catalog's wording; other failures pass on the system's detail.
                            return std::unexpected(companion::t("open.noApp"));
                          }
                          return std::unexpected(opened.error().detail);
                        },
                        [](std::string_view url) { return platform::shell_open_url(url); }};
  // The user's setting lives in the open manager, where the settings command writes it.
  std::weak_ptr<OpenManager> weak = manager;
  // The setting is read at each call, under the manager's mutex, so a change applies without
  // rebuilding the OpenState. The weak pointer avoids holding the manager; once it is gone the
  // answer is false, and links are not opened by themselves.
  return std::make_shared<open::OpenState>(std::move(hooks), std::move(events), [weak] {
    auto m = weak.lock();
    if (!m) return false;
    std::lock_guard lock(m->mutex);
    return m->open_links_auto;
  });
}

// A hub that keeps its replica in memory, for hosts built without one.
std::shared_ptr<SyncHub> memory_sync_hub(const HostParts& parts) {
  // Name, event sink and trust store come from the same parts as the Host's own, so the hub
  // reports under the same name and to the same sink.
  SyncHubParts hub;
  hub.pc_name = parts.config.name;
  hub.events = parts.config.hooks.event_sink;
  hub.paired_devices = paired_devices_of(parts.trust_store);
  return std::make_shared<SyncHub>(std::move(hub));
}

}  // namespace

// Takes the parts by value, so what the constructor does not copy out of them is destroyed on
// return.
std::expected<std::shared_ptr<Host>, wire::ProtocolError> Host::create(HostParts parts) {
  auto info = make_server_info(parts.config, parts.identity.static_public, parts.identity.tls.cert, parts.tcp,
                               parts.http, std::nullopt);
  if (!info) return std::unexpected(info.error());
  std::shared_ptr<Host> host(new Host(parts, std::move(*info)));
  // The TLS half belongs to the HTTPS server's configuration: its key is
  // wiped here as the parts go.
  return host;
}

// Parts are copied, not moved, because several are read more than once: the event sink goes to the
// remote controller, the stream hub and the open state. A missing open manager leaves open_state
// null, so users of it must check.
Host::Host(HostParts& parts, ServerInfo info)
    : remote(std::make_shared<RemoteController>(parts.config.remote_permissions, parts.config.hooks.input,
                                                parts.config.hooks.event_sink)),
      streams(parts.streams ? parts.streams
                            : std::make_shared<StreamHub>(parts.tcp.port, parts.config.hooks.event_sink,
                                                          trusted_phone_check(parts.trust_store))),
      tools(parts.tools ? parts.tools : std::make_shared<ToolsManager>()),
      edit(parts.edit),
      open(parts.open),
      update(parts.update),
      sync(parts.sync ? parts.sync : memory_sync_hub(parts)),
      backup(parts.backup),
      files(parts.files),
      browse(parts.browse ? parts.browse : std::make_shared<browse::BrowseState>(platform::system_safe_fs())),
      open_state(parts.open ? make_open_state(parts.open, parts.config.hooks.event_sink) : nullptr),
      phone_addresses(parts.phone_addresses ? parts.phone_addresses : std::make_shared<PhoneAddresses>()),
      config_(parts.config),
      trust_store_(parts.trust_store ? parts.trust_store : std::make_shared<session::SharedTrustStore>()),
      trust_store_path_(parts.trust_store_path),
      runtime_(parts.runtime),
      info_(std::move(info)) {
  session_.name = config_.name;
  session_.inbox = config_.inbox_dir;
  // The same object as trust_store_, so sessions and the Host see one set of paired phones.
  session_.trust_store = trust_store_;
  session_.pairing_slot = std::make_shared<pairing::PairingSlot>();
  session_.static_private = parts.identity.static_private;
  session_.static_public = parts.identity.static_public;
  // Read from info_, since the info parameter has been moved from by now.
  session_.http_port = info_.http.port;
  auto pin = keystore::spki_from_cert_der(parts.identity.tls.cert);
  // create has already read a pin from this certificate, so a failure here is not expected; it
  // would leave the field unset.
  if (pin) session_.http_spki_sha256 = Bytes(pin->begin(), pin->end());
  session_.role = kPcRole;

  backup_settings = config_.backup;
  pictures_dir = config_.pictures_dir;
  device_prefs = config_.device_prefs;
}

// Two tests are needed: the sink pointer may be null, and the function it points to may be empty.
// In both cases the event is dropped. The sink runs on the caller's thread, so a slow one holds
// the caller up.
void Host::emit(HostEvent event) const {
  if (const auto& sink = config_.hooks.event_sink; sink && *sink) (*sink)(std::move(event));
}

// Copies the fixed info, then sets udp from the discovery state under its lock, so the address is
// never half written.
ServerInfo Host::server_info_snapshot() const {
  ServerInfo out = info_;
  std::lock_guard lock(discovery_mutex_);
  out.udp = discovery_ ? std::optional<SocketAddress>(discovery_->local) : std::nullopt;
  return out;
}

void Host::set_discovery(std::optional<DiscoveryState> state) {
  std::lock_guard lock(discovery_mutex_);
  discovery_ = std::move(state);
}

// Leaves the slot empty in the same locked step, so of two callers only one receives the state and
// the other gets nullopt.
std::optional<DiscoveryState> Host::take_discovery() {
  std::lock_guard lock(discovery_mutex_);
  return std::exchange(discovery_, std::nullopt);
}

}  // namespace velkrin::host
