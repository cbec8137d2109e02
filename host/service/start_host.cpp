/*
 * Builds the host in stages and returns it listening, or returns the first failure it cannot do
 * without. Key store, folders, identity, trust store and the two listening ports come first; the
 * parts are then gathered and become the Host. Callbacks made before the Host exists go through a
 * late slot, filled only when the pairing window and announce hook are in place. After that the
 * upload reporter, edit poller, session listener and links watcher start. Photo backup and
 * discovery are optional: if they cannot start, a warning is logged and the host runs without
 * them.
 */
#include "host/service/start_host.h"

#include <system_error>
#include <thread>

#include "companion/sync/clip_history.h"
#include "companion/sync/notes.h"
#include "companion/sync/replica_store.h"
#include "core/blob/blob_store.h"
#include "core/identity/clock.h"
#include "core/identity/device_id.h"
#include "core/identity/trust_store.h"
#include "core/keystore/certificate_pin.h"
#include "core/keystore/protected_file_key_store.h"
#include "core/log/log.h"
#include "core/session/responder.h"
#include "core/transfer/incoming_file.h"
#include "host/discovery/discovery_listener.h"
#include "host/https/authorize.h"
#include "host/https/https_server.h"
#include "host/links/links.h"
#include "host/links/links_watcher.h"
#include "host/listener/listener.h"
#include "host/mdns/mdns_registration.h"
#include "host/pairing/pairing_window_host.h"
#include "host/service/host_log.h"
#include "host/service/https_uploads.h"
#include "host/service/peers.h"
#include "host/service/session_accept.h"
#include "host/service/session_handlers.h"
#include "host/service/session_progress.h"
#include "host/stream/media_pump.h"
#include "platform/process.h"
#include "platform/tcp_socket.h"
#include "platform/user_protect.h"
#include "platform/thread_name.h"

namespace velkrin::host {

namespace {

// The outcome of a connection and the address it came from.
struct SessionResult {
  AcceptOutcome outcome;
  std::string address;
};

// What each accepted connection is handled with.
struct ConnectionHandlers {
  // handler_set_source below makes these sets. The listener gets at stream through
  // stream_handler_of, while accept_session is given hooks.
  StreamSocketHandler stream;
  session::SessionHooks hooks;
};

using SessionListener = ListenerContext<session::ResponderConfig, ConnectionHandlers, SessionResult>;

// What the user is shown: every failure in the one form of the host's errors.
std::string error_text(const wire::ProtocolError& e) { return e.display(); }

// Passes every call on and notes which entry failed to read, so that a
// start that fails on it can name its file.
class WatchedKeyStore final : public keystore::KeyStore {
 public:
  // Only a reference is kept, so the wrapped store must outlive this object. It wraps the store
  // just for loading the identity; the Host gets the store itself.
  explicit WatchedKeyStore(keystore::KeyStore& inner) : inner_(inner) {}
  std::expected<std::optional<keystore::SecretBuffer>, wire::ProtocolError> get(std::string_view name) override {
    auto got = inner_.get(name);
    // Only an error is noted, not a successful read that holds no value. A later failure replaces
    // an earlier name.
    if (!got) failed_ = std::string(name);
    return got;
  }
  std::expected<void, wire::ProtocolError> put(std::string_view name, ByteView bytes) override {
    return inner_.put(name, bytes);
  }
  std::expected<bool, wire::ProtocolError> remove(std::string_view name) override { return inner_.remove(name); }
  std::expected<std::vector<std::string>, wire::ProtocolError> list() override { return inner_.list(); }
  const std::optional<std::string>& failed_entry() const { return failed_; }

 private:
  keystore::KeyStore& inner_;
  std::optional<std::string> failed_;
};

// Null means that no protection could be set up for the current user. The caller ends the start
// then, and no unprotected store is used instead.
std::shared_ptr<keystore::KeyStore> default_key_store(const std::filesystem::path& data_dir) {
  auto protector = platform::UserProtector::create();
  if (!protector) return nullptr;
  return std::make_shared<keystore::ProtectedFileKeyStore>(data_dir / "keys", std::move(*protector));
}

// A missing protector does not stop the start: the seals stay empty, the store is loaded with no
// unseal function, and no replica file is set.
std::shared_ptr<SyncHub> load_sync(const HostConfig& config, std::shared_ptr<session::SharedTrustStore> trust) {
  namespace sync = companion::sync;
  SyncHubParts parts;
  parts.replica_path = sync::replica_path(config.data_dir);
  parts.settings_path = sync::sync_folder(config.data_dir) / "settings.json";
  parts.pc_name = config.name;
  parts.events = config.hooks.event_sink;
  parts.paired_devices = paired_devices_of(std::move(trust));
  sync::StoreSeals seals;
  if (auto protector = platform::UserProtector::create()) seals = sync::user_store_seals(std::move(*protector));
  // Logs "sync store loaded"; damaged content is moved aside, never lost.
  auto loaded = sync::load_sync_store(config.data_dir, seals.unseal);
  // Replica and settings are moved out of the load result, whose keep_existing flag is still
  // needed for the file below.
  parts.replica = std::move(loaded.replica);
  parts.settings = std::move(loaded.settings);
  // The history is never written in clear: without protection it stays in memory.
  if (seals.seal) parts.file = std::make_shared<sync::ReplicaFile>(parts.replica_path, seals.seal, loaded.keep_existing);
  return std::make_shared<SyncHub>(std::move(parts));
}

}  // namespace

// Each return before the end drops what was built so far through its owners, so the steps that can
// fail come before the session listener's thread is started.
std::expected<std::shared_ptr<Host>, StartFailure> start_host_service(StartHostInputs in) {
  HostConfig& config = in.config;
  auto key_store = in.key_store ? in.key_store : default_key_store(config.data_dir);
  if (!key_store) return std::unexpected(std::string("key store: no protection for the current user"));
  // Written back into the config because the Host gets its copy from there; otherwise a default
  // store would be known only here.
  config.hooks.key_store = key_store;

  std::error_code ec;
  // A folder that already exists is no error, so a second start passes. Success clears the code,
  // which lets the next call use it again.
  std::filesystem::create_directories(config.data_dir, ec);
  if (ec) return std::unexpected(error_text(wire::ProtocolError::io(ec)));
  std::filesystem::create_directories(config.inbox_dir, ec);
  if (ec) return std::unexpected(error_text(wire::ProtocolError::io(ec)));
  {
    // Partial files of transfers that were never resumed, within their
    // bounds; on a disk left full they give way to the files to come.
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // Done before this host accepts a connection, so none of its own transfers can be writing a
    // partial file.
    const auto pruned = transfer::prune_partial_files(platform::real_file_system(), config.inbox_dir,
                                                      {.min_free = transfer::kPartialRoom}, now.count());
    if (pruned.files != 0) {
      log::info("partial files pruned",
                {{"files", pruned.files},
                 {"bytes", pruned.bytes},
                 {"free_before", pruned.free_before ? std::to_string(*pruned.free_before) : std::string("unknown")}});
    }
  }

  // The wrapper is needed because the error alone does not say which entry could not be read.
  WatchedKeyStore watched(*key_store);
  auto identity = load_identity(watched, config.name);
  if (!identity) {
    // The cast gives null when the caller supplied another kind of store. The failure then keeps
    // its text and names no file.
    return std::unexpected(identity_failure(identity.error(), watched.failed_entry(),
                                            dynamic_cast<const keystore::ProtectedFileKeyStore*>(key_store.get())));
  }

  const auto trust_path = config.data_dir / "trusted.json";
  auto trust_loaded = identity::load_trust_store(trust_path);
  if (!trust_loaded) return std::unexpected(trust_store_failure(trust_loaded.error(), trust_path));
  // The request authorizer, sync, streams and the Host are all given this one object, not a copy
  // each.
  auto trust = std::make_shared<session::SharedTrustStore>();
  trust->store = std::move(*trust_loaded);

  // The port is taken early, so one already in use fails the start before the heavier parts are
  // built. Accepting begins much later, in the listener thread; up to then connections can wait in
  // the backlog.
  auto session_listener = platform::TcpListener::bind(config.bind_addr, config.tcp_port, 128);
  if (!session_listener) return std::unexpected(error_text(wire::ProtocolError::io(session_listener.error())));
  // The port is read back from the listener: with a configured port of 0 the system picks one, and
  // discovery, mDNS and pairing offers must name the real one.
  const SocketAddress tcp{config.bind_addr, session_listener->port()};

  const auto device_id = identity::device_id_from_key(identity->static_public);
  const std::string device_id_text = identity::device_id_text(device_id);
  // Lets callbacks be made before there is a Host. Until it is filled its lock gives null, and a
  // callback then does nothing or answers with a neutral value.
  auto late_slot = std::make_shared<WeakHostSlot>();

  auto blobs = blob::FsBlobStore::create(config.data_dir / "blobs");
  if (!blobs) return std::unexpected(error_text(blobs.error()));

  // Upload progress reaches the host through the late slot once it exists;
  // finished requests wait in the upload channel until its reporter starts.
  const auto auth = authorizer_state(config.dev_token, trust);
  // The channel has two ends: send goes to the blob server now, receive to the reporter once the
  // Host exists.
  auto uploads = make_upload_channel();
  auto router = make_blob_server(
      [late_slot](const UploadProgress& p) {
        if (auto host = late_slot->lock()) report_blob_progress(*host, p);
      },
      *blobs, [auth](const blob::HeaderPairs& h, const RequestOrigin& o) { return authorize_request(auth, h, o); },
      device_id_text, uploads.send);

  // Both ports learn where paired phones are and keep places for them there.
  auto phone_addresses = std::make_shared<PhoneAddresses>();
  HttpsServerConfig https_config;
  https_config.phone_addresses = phone_addresses;
  https_config.bind_address = config.bind_addr;
  https_config.port = config.http_port;
  https_config.backlog = 128;
  https_config.identity.cert = identity->tls.cert;
  // The key is moved into the server, so from here on only the certificate may be read from
  // identity->tls.
  https_config.identity.key = std::move(identity->tls.key);
  // Owned here until the Host takes it: a later failure stops it again.
  std::shared_ptr<HttpsServer> https;
  {
    // From here on requests can arrive although there is no Host yet, so the router reaches it
    // only through the late slot and the channel.
    auto started = HttpsServer::start(std::move(https_config), router);
    if (!started) return std::unexpected(error_text(started.error()));
    https = std::move(*started);
  }
  const SocketAddress http{config.bind_addr, https->port()};

  auto pin = keystore::spki_from_cert_der(identity->tls.cert);
  if (!pin) return std::unexpected(error_text(pin.error()));

  HostParts parts;
  parts.trust_store = trust;
  parts.trust_store_path = trust_path;
  parts.phone_addresses = phone_addresses;
  parts.tcp = tcp;
  parts.http = http;
  parts.runtime = in.runtime;
  parts.files = {};
  // Without shell tools parts.edit stays empty, and the poller below is not started.
  if (config.hooks.shell_tools) {
    edit::EditManagerConfig ec;
    ec.editing_dir = config.editing_dir.value_or(config.data_dir / "Editing");
    ec.data_dir = config.data_dir;
    ec.opener = edit::shell_edit_opener();
    ec.edits_event = [late_slot](std::vector<events::EditSessionView> sessions) {
      if (auto host = late_slot->lock()) host->emit(events::Edits{std::move(sessions)});
    };
    ec.link_for_peer = [late_slot](std::string_view peer_id) -> std::shared_ptr<edit::EditLink> {
      auto host = late_slot->lock();
      if (!host) return nullptr;
      // The session is looked up at each call and not kept, since an edit can outlast the session
      // it began in.
      return edit::session_edit_link(session_for_peer(*host, peer_id));
    };
    parts.edit = EditManager::load(std::move(ec));
  }
  if (config.hooks.opener) {
    parts.open = std::make_shared<OpenManager>();
    parts.open->opener = config.hooks.opener;
    parts.open->host = late_slot;
    parts.open->open_links_auto = config.open_links_auto;
  }
  // Made before its two tools because both read from it: its folders, and the one list of waiting
  // requests they share. The two null members are the tools themselves, filled in next.
  parts.tools = std::make_shared<ToolsManager>(
      ToolsManager{config.captures_dir.value_or(config.data_dir / "Captures"), config.data_dir / "print-spool",
                   config.hooks.printer, late_slot, nullptr, nullptr, std::make_shared<tools::WaitingRequests>()});
  parts.tools->capture = std::make_shared<capture::CaptureTool>(
      capture::CaptureToolConfig{parts.tools->captures_dir,
                                 [late_slot](const events::Capture& record) {
                                   if (auto host = late_slot->lock()) host->emit(record);
                                 },
                                 [late_slot] {
                                   std::vector<capture::PeerSession> out;
                                   auto host = late_slot->lock();
                                   if (!host) return out;
                                   // An entry can be null or still lack its session while a
                                   // connection is being set up; such entries are passed over.
                                   for (auto& [id, live] : live_sessions(*host)) {
                                     if (live && live->session)
                                       out.push_back({id, live->name, capture::session_capture_link(live->session)});
                                   }
                                   return out;
                                 },
                                 nullptr, platform::current_process_id(), parts.tools->waiting});
  parts.tools->print = print::PrintTool::create({parts.tools->print_spool_dir,
                                                 config.hooks.printer,
                                                 [late_slot](events::Print job) {
                                                   if (auto host = late_slot->lock()) host->emit(std::move(job));
                                                 },
                                                 config.printing_enabled,
                                                 {},
                                                 parts.tools->waiting});
  parts.sync = load_sync(config, trust);
  // The hub gets the event sink directly, as sync, updates and backup do, so its events do not
  // depend on the late slot.
  parts.streams = std::make_shared<StreamHub>(tcp.port, config.hooks.event_sink, trusted_phone_check(trust));
  // Without a version of its own the program has nothing to compare an update with, so there is no
  // update manager.
  if (config.app_version) {
    UpdateLauncher launcher = config.hooks.update_launcher;
    // A launcher from the hooks takes precedence; this one starts the program detached and turns a
    // failure into its message.
    if (!launcher) {
      launcher = [](platform::File& held, const std::filesystem::path& program,
                    const std::vector<std::string>& args) -> std::expected<void, std::string> {
        if (auto started = platform::start_detached(held, program, args); !started) {
          return std::unexpected(started.error().message());
        }
        return {};
      };
    }
    parts.update = UpdateManager::create(config.data_dir / "updates", config.update_public_key, *config.app_version,
                                         config.hooks.event_sink, std::move(launcher));
    // What earlier runs left: nothing can be in progress yet.
    parts.update->remove_stale_installers();
  }
  {
    backup::BackupEnv env;
    // With no host, before the slot is filled or after the host is gone, the answer is a backup
    // that is switched off. Otherwise the service gets a copy made under the mutex, so a later
    // change cannot reach into settings it is already using.
    env.settings = [late_slot] {
      auto host = late_slot->lock();
      if (!host) {
        companion::BackupSettings off;
        off.enabled = false;
        return off;
      }
      std::lock_guard lock(host->backup_mutex);
      return host->backup_settings;
    };
    // Works like the settings callback; an empty path stands for no host.
    env.pictures = [late_slot] {
      auto host = late_slot->lock();
      if (!host) return std::filesystem::path();
      std::lock_guard lock(host->backup_mutex);
      return host->pictures_dir;
    };
    env.events = config.hooks.event_sink;
    // The catch keeps a thread that cannot be started from ending the whole start; parts.backup
    // then stays null, which on_session_event tests before using it.
    try {
      parts.backup = backup::BackupService::start(std::move(env));
    } catch (const std::system_error& e) {
      // Photo backup is not offered then; the rest of the host runs.
      host_log(log::Level::warn, "photo backup not started", {{"error", e.what()}});
    }
  }

  // Discovery, when configured; its failure is only a warning.
  std::shared_ptr<DiscoveryListener> discovery;
  // "pw" of the mDNS record and the discovery flag: a window within its lifetime.
  auto pairing_open = [late_slot] {
    // False until the slot is filled, so an announcement made before then says that no window is
    // open. The pairing pointer is tested as well, because the Host is created without it.
    auto host = late_slot->lock();
    return host && host->pairing && host->pairing->window_live();
  };
  if (config.discovery_port) {
    DiscoveryConfig dc;
    dc.bind_address = config.bind_addr;
    dc.port = *config.discovery_port;
    // The source is given the function and not its present answer, so a packet made later can tell
    // whether a window is open at that time.
    dc.packet_source = make_packet_source(device_id, tcp.port, http.port, config.name, pairing_open);
    dc.seen = [late_slot](const DiscoveryHint& hint) {
      if (auto host = late_slot->lock()) report_nearby_peer(*host, hint);
    };
    // On failure discovery stays null. Each later use tests it, and the phone can still find the
    // PC through mDNS.
    auto started = DiscoveryListener::start(std::move(dc));
    if (started) {
      discovery = std::move(*started);
    } else {
      host_log(log::Level::warn,
               "discovery disabled: udp " + std::to_string(*config.discovery_port) + ": " + started.error().message());
    }
  }

  parts.identity.static_private = identity->static_private;
  parts.identity.static_public = identity->static_public;
  // Only the certificate is passed on; the HTTPS server already holds the TLS key.
  parts.identity.tls.cert = identity->tls.cert;
  // A copy, because name, address and other settings are still read from config below.
  parts.config = config;
  auto host = Host::create(std::move(parts));
  if (!host) return std::unexpected(error_text(host.error()));

  // The mDNS registration is made here so that the pairing window can
  // announce through it; it is first published once the listener runs.
  const std::string name = config.name;
  const std::uint16_t session_port = tcp.port, http_port = http.port;
  auto mdns = std::make_shared<MdnsRegistration>(
      [name, device_id_text, session_port, http_port, pairing_open] {
        // The facts are put together when asked for, so the pairing flag is the one of that moment
        // while name, id and ports stay fixed.
        return MdnsFacts{name, device_id_text, session_port, http_port, pairing_open()};
      },
      in.mdns);
  (*host)->announce = [mdns, discovery] {
    // The same registration object is used for the first publication and after a change of links,
    // so this call has to be repeatable.
    mdns->register_mdns();
    if (discovery) discovery->announce();
  };
  {
    PairingWindowHostConfig pc;
    // The slot comes from the session settings, which the session listener below is given too.
    pc.slot = (*host)->session_settings().pairing_slot;
    pc.offer_inputs.bind_address = config.bind_addr;
    pc.offer_inputs.session_port = tcp.port;
    pc.offer_inputs.static_public = identity->static_public;
    pc.offer_inputs.device_name = config.name;
    pc.hooks.announce = [late_slot] {
      // Goes through the slot and not a captured Host: the Host owns the pairing window, and a
      // strong reference in its hooks would keep both alive for good.
      if (auto host = late_slot->lock()) host->announce();
    };
    pc.hooks.opened = [late_slot](const PairingOffer& offer) {
      if (auto host = late_slot->lock()) host->emit(events::PairingOpen{offer});
    };
    pc.hooks.closed = [late_slot](std::string_view reason) {
      if (auto host = late_slot->lock()) host->emit(events::PairingClosed{std::string(reason)});
    };
    pc.hooks.progress = [late_slot](std::string_view stage) {
      if (auto host = late_slot->lock()) host->emit(events::PairingProgress{std::string(stage)});
    };
    (*host)->pairing = std::make_shared<PairingWindowHost>(std::move(pc));
  }

  // Only now do the threads started above reach the host: its pairing window
  // and announce hook are in place, and no longer change under them.
  late_slot->fill(*host);
  spawn_upload_reporter(std::move(uploads.receive), *host);
  if ((*host)->edit) edit::spawn_edit_poller((*host)->edit);
  // The endpoint is asked of the running listener, so the server info names the address really in
  // use.
  if (discovery) {
    auto local = discovery->local_endpoint();
    (*host)->set_discovery(DiscoveryState{SocketAddress{local.addr.text(), local.port}, discovery});
  }

  // The PC's own settings must carry the certificate's pin with its port.
  if ((*host)->session_settings().http_port != 0 && !(*host)->session_settings().http_spki_sha256.has_value()) {
    // A port of 0 passes without a pin. Any other port without one ends the start here, before the
    // session listener's thread exists.
    return std::unexpected(std::string(kPeerConfigError));
  }
  // Lets the caller fail the start at its latest point: the Host, HTTPS server and discovery are
  // there, but no session has been accepted. The text returned becomes the failure.
  if (in.late_fault) {
    if (auto fault = in.late_fault()) return std::unexpected(*fault);
  }

  {
    SessionListener ctx;
    ctx.listener = std::move(*session_listener);
    ctx.config = (*host)->session_settings();
    ctx.phone_addresses = (*host)->phone_addresses;
    ctx.accept_session = std::make_shared<const SessionListener::Seams::AcceptSession>(
        [](platform::TcpSocket s, session::ResponderConfig c, ConnectionHandlers h) {
          // The address is read first because the next line moves the socket away.
          std::string address = address_of(s.peer_address().value_or(""));
          return SessionResult{session::accept_session(std::move(s), c, h.hooks), std::move(address)};
        });
    // The Host holds this thread's handle, so a strong reference in the accept loop would let the
    // thread keep its own owner alive.
    const std::weak_ptr<Host> weak = *host;
    ctx.on_session = std::make_shared<const SessionListener::Seams::OnSession>([weak](SessionResult result) {
      on_session_loop(weak, std::move(result.outcome), result.address);
    });
    ctx.handler_set_source = std::make_shared<const SessionListener::Seams::HandlerSetSource>(
        [weak, hub = (*host)->streams] {
          return ConnectionHandlers{[hub](platform::TcpSocket s) { serve_stream(hub, std::move(s)); },
                                    build_session_handlers(weak)};
        });
    ctx.stream_handler_of = std::make_shared<const SessionListener::Seams::StreamHandlerOf>(
        [](const ConnectionHandlers& h) { return h.stream; });
    auto& part = (*host)->listener;
    // Held until the thread is stored, so whoever takes the lock to stop the listener finds all of
    // it or nothing.
    std::lock_guard lock(part.mutex);
    part.local = tcp;
    // Must be read before ctx is moved into the thread.
    part.stop = ctx.stop;
    part.in_flight = ctx.in_flight;
    // The thread owns the listener and lives until its stop flag; quitting
    // takes the handle and waits for it, within a time limit.
    part.thread = std::thread([c = std::move(ctx)]() mutable {
      platform::set_current_thread_name("velkrin-listen");
      accept_loop(std::move(c));
    });
  }

  {
    const auto source = in.links_source ? in.links_source : default_network_links_source();
    // The links are read once here and stored before the watcher starts, so a session accepted
    // early does not depend on the first change. The reading itself is done outside the lock.
    auto links = (*source)();
    {
      std::lock_guard lock((*host)->links_mutex);
      (*host)->links = std::move(links);
    }
    LinksChangeActions actions;
    actions.send_link = [](Host& h, const std::string& device_id, const std::shared_ptr<LiveSession>& live,
                           const std::vector<NetworkLink>& current) {
      // The live table may hold a null entry; one without a session is turned away by
      // send_session_link itself.
      if (live) send_session_link(h, device_id, *live, current);
    };
    // Weak: a stopped discovery or mDNS must not be kept by the watcher.
    actions.reannounce = [weak_discovery = std::weak_ptr<DiscoveryListener>(discovery)](Host& h) {
      std::shared_ptr<void> registration;
      {
        // The registration is copied out so that registering runs without the mutex. If the links
        // change before the first publication below, there is nothing here yet and only discovery
        // announces.
        std::lock_guard lock(h.mdns_mutex);
        if (h.mdns) registration = h.mdns->responder;
      }
      // The member is untyped; the cast holds because the block below stores an MdnsRegistration
      // in it. Storing another type there would break it.
      if (registration) static_cast<MdnsRegistration*>(registration.get())->register_mdns();
      if (auto d = weak_discovery.lock()) d->announce();
    };
    auto watcher = spawn_links_watcher(source, *host, std::move(actions));
    // A watcher that did not start is dropped. The host then goes on with the links read above.
    if (watcher->started()) {
      std::lock_guard lock((*host)->links_watcher_mutex);
      (*host)->links_watcher = watcher;
    }
  }

  {
    // Registered before the lock is taken, so the mutex is not held during the call. Without a
    // registered name an empty one is stored and the start goes on.
    mdns->register_mdns();
    std::lock_guard lock((*host)->mdns_mutex);
    (*host)->mdns = MdnsState{mdns, mdns->registered_name().value_or("")};
  }

  {
    // One lock covers all three fields, so a shutdown sees the server, its stop call and the 2000
    // ms together.
    std::lock_guard lock((*host)->https_shutdown.mutex);
    (*host)->https_shutdown.grace = std::chrono::milliseconds(2000);
    (*host)->https_shutdown.server = https;
    (*host)->https_shutdown.notify = [https] { https->shutdown(); };
  }

  // Taken after discovery was set, so the log line and the event carry the UDP address when there
  // is one; the log says "null" otherwise.
  const ServerInfo info = (*host)->server_info_snapshot();
  host_log(log::Level::info, "velkrin host listening",
           {{"tcp", info.tcp.text()},
            {"http", info.http.text()},
            {"udp", info.udp ? info.udp->text() : std::string("null")},
            {"keystore", info.keystore}});
  (*host)->emit(events::Listening{info});
  return *host;
}

}  // namespace velkrin::host
