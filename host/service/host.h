#pragma once
// The Host: the host service's one object per running program, the PC side
// of every phone connection. Start-up builds it once and shares it by
// reference count with the shell's AppState and every thread and task it
// launches; it lives until the process exits.
//
// Locking: the Host has no lock of its own. Every mutable part sits behind
// its own mutex, named beside it; the immutable parts (config, session
// settings, info) are read without locking. No code holds two of these locks
// at once except where a comment says so, and none is held while waiting on
// the network or calling the event sink.
//
// Threads started by the host hold weak references (WeakHostSlot or
// std::weak_ptr<Host>), so only AppState and work in progress keep it alive.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/x25519.h"
#include "core/session/preamble.h"
#include "core/session/responder_config.h"
#include "host/admission/phone_addresses.h"
#include "host/backup/backup_service.h"
#include "host/browse/browse_state.h"
#include "host/events/host_event.h"
#include "host/open/open_state.h"
#include "host/identity/load_identity.h"
#include "host/remote/remote_controller.h"
#include "host/service/feature_parts.h"
#include "host/service/host_config.h"
#include "host/service/server_info.h"

namespace velkrin::session {
class SessionHandle;
}

namespace velkrin::host {

class Host;

// A shared cell for a weak reference to the Host, made empty before the Host
// exists and handed to what is built before it (upload hook, discovery,
// managers); filled once the Host is allocated. Any thread.
class WeakHostSlot {
 public:
  void fill(const std::shared_ptr<Host>& host);
  // The Host for the duration of one operation; null while the slot is empty
  // or once the Host is gone.
  std::shared_ptr<Host> lock() const;

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<Host> host_;  // guarded by mutex_
};

// One live phone session, shared by the live-session table and whoever
// serves it.
struct LiveSession {
  std::string name;
  std::shared_ptr<session::SessionHandle> session;
  std::uint64_t session_number = 0;
  // From the handshake, as accepted.
  session::SessionMode mode = session::SessionMode::reconnect_xx;
  crypto::X25519Public peer_static{};
  // Maintained by the receive worker; 0, 0 and empty at creation.
  std::uint16_t first_field = 0;
  std::uint16_t second_field = 0;
  std::vector<std::string> list;
  // The session's link kind ("usb", "wifi", "hotspot", "ethernet"), measured
  // by the link probe.
  std::mutex link_mutex;
  std::string link_kind;  // guarded by link_mutex
};

// A paired phone seen on the network without a session.
struct NearbyPhone {
  std::string name;
  std::chrono::steady_clock::time_point seen;
};

// A network link of the PC: a kind word and an IPv4 address.
struct NetworkLink {
  std::string kind;
  std::string ipv4;
  bool operator==(const NetworkLink&) const = default;
};

// The first receive notice of an incoming file.
struct TransferStart {
  std::chrono::steady_clock::time_point at;
  std::size_t name_len = 0;
  bool first_data_logged = false;
};

// A session that came back after an earlier one of the same phone ended.
struct ResumeRecord {
  std::chrono::steady_clock::duration gap{};
  std::optional<std::chrono::steady_clock::time_point> established;
};

// The tables keyed by device id text. Ordered maps: the keys come from the
// network and an ordered map cannot be driven into quadratic behaviour.
struct SessionTables {
  std::mutex live_mutex;
  std::map<std::string, std::shared_ptr<LiveSession>, std::less<>> live;  // guarded by live_mutex

  std::mutex nearby_mutex;
  std::map<std::string, NearbyPhone, std::less<>> nearby;  // guarded by nearby_mutex

  // file id text -> file name of outgoing transfers, for progress events.
  std::mutex outgoing_mutex;
  std::map<std::string, std::string, std::less<>> outgoing_names;  // guarded by outgoing_mutex
  // file id text -> the stop of its running send, set when the user stops it.
  std::map<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>> outgoing_stops;  // guarded by outgoing_mutex

  // Numbers of accepted sessions: the first is 1.
  std::atomic<std::uint64_t> session_counter{1};

  // file id text -> when its first receive notice came, for the timing log.
  std::mutex transfer_start_mutex;
  std::map<std::string, TransferStart, std::less<>> transfer_start;  // guarded by transfer_start_mutex

  // A phone whose session came back: how long it was away, and when.
  std::mutex resume_mutex;
  std::map<std::string, ResumeRecord, std::less<>> resume;  // guarded by resume_mutex

  // When each phone's last session ended.
  std::mutex last_end_mutex;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> last_end;  // guarded by last_end_mutex
};

// The session listener's handles.
struct ListenerPart {
  SocketAddress local;
  std::mutex mutex;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);  // guarded by mutex
  std::shared_ptr<std::atomic<std::size_t>> in_flight =
      std::make_shared<std::atomic<std::size_t>>(0);  // guarded by mutex
  std::thread thread;                                 // guarded by mutex
  // A listener nobody stopped ends with the process, not with the Host.
  ~ListenerPart() {
    if (thread.joinable()) thread.detach();
  }
};

// The running discovery: its socket's local address and a handle that stops it.
struct DiscoveryState {
  SocketAddress local;
  std::shared_ptr<void> handle;
};

// The mDNS responder's handle and the full name of the registered service.
struct MdnsState {
  std::shared_ptr<void> responder;
  std::string full_name;
};

class HttpsServer;
class PairingWindowHost;

// The HTTPS server's graceful shutdown: the grace period and the notification
// the server task waits on, and the running server itself.
struct HttpsShutdown {
  std::mutex mutex;
  std::chrono::milliseconds grace{0};   // guarded by mutex
  std::function<void()> notify;         // guarded by mutex
  std::shared_ptr<HttpsServer> server;  // guarded by mutex
};

// Runs a task on the asynchronous runtime; any thread.
using RuntimeHandle = std::function<void(std::function<void()>)>;

// What start-up hands over once identity, listeners and managers exist.
struct HostParts {
  HostConfig config;
  HostIdentity identity;  // its TLS half goes to the HTTPS server, not here
  std::shared_ptr<session::SharedTrustStore> trust_store;
  std::filesystem::path trust_store_path;
  SocketAddress tcp;  // the session listener as bound
  SocketAddress http;  // the HTTPS listener as bound
  RuntimeHandle runtime;
  std::shared_ptr<EditManager> edit;      // present when the shell-tools hook is
  std::shared_ptr<OpenManager> open;      // present when the opener hook is
  std::shared_ptr<UpdateManager> update;  // present when app_version is
  std::shared_ptr<ToolsManager> tools;
  std::shared_ptr<StreamHub> streams;
  std::shared_ptr<SyncStore> sync;
  std::shared_ptr<backup::BackupService> backup;  // photo backup; null: refused by silence
  FileProviders files;
  // Null: the system's shared-folder reader.
  std::shared_ptr<browse::BrowseState> browse;
  // Shared with the HTTPS server; null: a set of the host's own.
  std::shared_ptr<PhoneAddresses> phone_addresses;
};

class Host {
 public:
  // Takes the parts; the static key pair goes into the session settings and
  // the identity's TLS half is dropped (its key wiped). Fails only when the
  // certificate does not parse (101 "certificate DER"). Any thread.
  static std::expected<std::shared_ptr<Host>, wire::ProtocolError> create(HostParts parts);

  const HostConfig& config() const { return config_; }
  // The settings every accepted connection is handled with; role 2.
  const session::ResponderConfig& session_settings() const { return session_; }
  const std::shared_ptr<session::SharedTrustStore>& trust_store() const { return trust_store_; }
  const std::filesystem::path& trust_store_path() const { return trust_store_path_; }
  const HostEventSink& event_sink() const { return config_.hooks.event_sink; }
  const RuntimeHandle& runtime() const { return runtime_; }

  // Calls the event sink (when there is one) on the calling thread.
  void emit(HostEvent event) const;

  // The info part and the discovery address as a new ServerInfo. Takes the
  // discovery lock for the udp field.
  ServerInfo server_info_snapshot() const;

  // Discovery's state; set by start_discovery, cleared when it stops.
  void set_discovery(std::optional<DiscoveryState> state);
  // Takes discovery's state out (quitting), leaving none.
  std::optional<DiscoveryState> take_discovery();

  SessionTables tables;
  ListenerPart listener;
  // The pairing window's host side; set once by start-up before the
  // listener runs, never changed after. Null in hosts built without it.
  std::shared_ptr<PairingWindowHost> pairing;
  // Republishes mDNS and sends one discovery announce; set with `pairing`.
  std::function<void()> announce;
  HttpsShutdown https_shutdown;

  std::mutex links_mutex;
  std::vector<NetworkLink> links;  // guarded by links_mutex
  std::mutex links_watcher_mutex;
  std::shared_ptr<void> links_watcher;  // guarded by links_watcher_mutex

  std::mutex mdns_mutex;
  std::optional<MdnsState> mdns;  // guarded by mdns_mutex

  std::mutex backup_mutex;
  companion::BackupSettings backup_settings;  // guarded by backup_mutex
  std::filesystem::path pictures_dir;         // guarded by backup_mutex

  std::mutex device_prefs_mutex;
  companion::DeviceSettings device_prefs;  // guarded by device_prefs_mutex

  // Remote control: permissions, remote sessions, the pause.
  const std::shared_ptr<RemoteController> remote;
  const std::shared_ptr<StreamHub> streams;
  const std::shared_ptr<ToolsManager> tools;
  const std::shared_ptr<EditManager> edit;      // may be null
  const std::shared_ptr<OpenManager> open;      // may be null
  const std::shared_ptr<UpdateManager> update;  // may be null
  const std::shared_ptr<SyncStore> sync;
  const std::shared_ptr<backup::BackupService> backup;  // may be null
  const FileProviders files;
  // PC browsing: the shared roots the phones may read, empty at start.
  const std::shared_ptr<browse::BrowseState> browse;
  // Open on PC; present with the open manager (the shell can open things).
  const std::shared_ptr<open::OpenState> open_state;
  // Where paired phones proved themselves lately; shared with both listeners.
  const std::shared_ptr<PhoneAddresses> phone_addresses;

 private:
  Host(HostParts& parts, ServerInfo info);

  const HostConfig config_;
  session::ResponderConfig session_;
  std::shared_ptr<session::SharedTrustStore> trust_store_;
  std::filesystem::path trust_store_path_;
  RuntimeHandle runtime_;
  const ServerInfo info_;  // udp unused: read from discovery_

  mutable std::mutex discovery_mutex_;
  std::optional<DiscoveryState> discovery_;  // guarded by discovery_mutex_
};

// The ServerInfo of a host being built: name and folders from the config,
// device id and static key text from the static public key, the pin forms
// from the certificate, the key store's label, the two bound addresses and
// discovery's (or none). 101 "certificate DER" when the certificate does not
// parse. Pure.
std::expected<ServerInfo, wire::ProtocolError> make_server_info(const HostConfig& config,
                                                                const crypto::X25519Public& static_public,
                                                                ByteView certificate_der, SocketAddress tcp,
                                                                SocketAddress http, std::optional<SocketAddress> udp);

}  // namespace velkrin::host
