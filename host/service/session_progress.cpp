/*
 * Turns what a session reports and what the network shows into log lines and events for the user
 * interface. A progress notice arrives with a weak host reference and passes the resume,
 * transfer-start and outgoing-name tables before it becomes one event. The link functions match a
 * session's local address with the PC's links and build the record that phones may ask for. A
 * nearby report goes through the trust store, the live table and the nearby table in turn. Each
 * table is locked in a block of its own, and no such lock is held while an event is emitted.
 */
#include "host/service/session_progress.h"

#include <cstdio>
#include <system_error>
#include <thread>

#include "core/cbor/cbor.h"
#include "core/encoding/encoding.h"
#include "core/identity/device_id.h"
#include "core/log/log.h"
#include "core/session/send_path.h"
#include "core/session/session_handle.h"
#include "core/wire/cbor_body.h"
#include "host/links/link_probe.h"
#include "host/service/host_log.h"
#include "platform/thread_name.h"

namespace velkrin::host {

namespace {

// The IPv4 address of "a.b.c.d:port" or "[::ffff:a.b.c.d]:port".
std::optional<std::string> ipv4_of(std::string_view address) {
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view inner = address.substr(1, close - 1);
    constexpr std::string_view kMapped = "::ffff:";
    if (inner.size() <= kMapped.size()) return std::nullopt;
    std::string lower(inner.substr(0, kMapped.size()));
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lower != kMapped) return std::nullopt;
    inner.remove_prefix(kMapped.size());
    // A mapped address written in hex groups, such as ::ffff:c0a8:114, has no dot and could not
    // equal a link's dotted text.
    if (inner.find('.') == std::string_view::npos) return std::nullopt;
    return std::string(inner);
  }
  // Without a colon rfind gives npos, and substr then keeps the whole text. The rest is not
  // checked to be an IPv4 address; other text just has to match no link.
  const auto colon = address.rfind(':');
  return std::string(address.substr(0, colon));
}

}  // namespace

void on_session_event(std::string_view peer_id, const std::weak_ptr<Host>& weak, const session::ProgressEvent& notice) {
  // The strong reference keeps the host alive until this call returns, even if its other owners
  // let go meanwhile.
  auto host = weak.lock();
  if (!host) return;
  const bool receiving = notice.direction == session::Direction::receive;
  const std::string file_id = encoding::hex_encode(notice.file_id);
  const auto now = std::chrono::steady_clock::now();

  // The record is copied and erased under one lock, so a single notice logs each resumption and
  // later notices find nothing.
  std::optional<ResumeRecord> resumed;
  {
    std::lock_guard lock(host->tables.resume_mutex);
    if (auto it = host->tables.resume.find(peer_id); it != host->tables.resume.end()) {
      resumed = it->second;
      host->tables.resume.erase(it);
    }
  }
  if (resumed) {
    log::info("session resumed",
              {{"after_ms", whole_ms(resumed->gap)},
               {"resume_offset", notice.resumed_from},
               {"data_after_ms", resumed->established ? whole_ms(now - *resumed->established) : 0}});
  }

  // Photo-backup files report through their own run, not as transfers: no
  // progress event and no transfer timing (their entries would only pile up).
  if (receiving && host->backup && host->backup->expects(std::string(peer_id), notice.file_id)) return;

  if (receiving) {
    std::optional<std::uint64_t> first_data_ms;
    {
      std::lock_guard lock(host->tables.transfer_start_mutex);
      // An existing entry is left as it is, so the time stays that of the file's first notice and
      // the delay is measured from there.
      auto [it, fresh] = host->tables.transfer_start.try_emplace(file_id, TransferStart{now, notice.name.size(), false});
      // Bytes kept from an earlier session do not count. Resumed at 500, a notice with 500 done
      // only creates the entry; one with 600 done logs the line, and the flag keeps later ones
      // quiet.
      if (!it->second.first_data_logged && notice.bytes_done > notice.resumed_from) {
        it->second.first_data_logged = true;
        first_data_ms = whole_ms(now - it->second.at);
      }
    }
    if (first_data_ms) {
      log::info("transfer first_data",
                {{"dir", "in"}, {"ms", *first_data_ms}, {"src", "first_progress_with_bytes"}, {"bound", "upper"}});
    }
  }

  // A send without a name takes the one registered under its hex id. A received file without a
  // name stays nameless, even if an outgoing file has the same id.
  std::optional<std::string> name;
  if (!notice.name.empty()) {
    name = notice.name;
  } else if (!receiving) {
    std::lock_guard lock(host->tables.outgoing_mutex);
    if (auto it = host->tables.outgoing_names.find(file_id); it != host->tables.outgoing_names.end()) name = it->second;
  }
  events::Progress event;
  event.peer_id = std::string(peer_id);
  event.direction = receiving ? "receive" : "send";
  event.file_id = file_id;
  event.name = std::move(name);
  event.bytes_done = notice.bytes_done;
  event.bytes_total = notice.bytes_total;
  event.resumed_from = notice.resumed_from;
  event.rate_bps = notice.rate_bps;
  event.elapsed_ms = whole_ms(notice.elapsed);
  event.done = notice.done;
  host->emit(std::move(event));
}

std::string session_link_kind(const std::optional<std::string>& local_address, const std::vector<NetworkLink>& links) {
  if (!local_address) return "other";
  const auto ip = ipv4_of(*local_address);
  if (!ip) return "other";
  for (const auto& l : links) {
    if (l.ipv4 == *ip) return l.kind;
  }
  return "other";
}

wire::Frame link_record_frame(std::string_view link, const std::vector<NetworkLink>& links, std::uint16_t tcp_port,
                              std::uint16_t http_port) {
  // The array head states its length before the elements, so head and loop share this count: 20
  // links give a head of 16 and 16 entries.
  const std::size_t n = std::min(links.size(), kLinkRecordMaxAddrs);
  cbor::Encoder e;
  // The map head must equal the number of keys written below, here five; a key added without
  // raising it makes the frame unreadable.
  e.map(5).key("v").uint(1).key("link").text(link).key("addrs").array(n);
  for (std::size_t i = 0; i < n; ++i) e.map(2).key("ip").text(links[i].ipv4).key("kind").text(links[i].kind);
  e.key("tcp_port").uint(tcp_port).key("http_port").uint(http_port);
  return wire::cbor_frame(kLinkRecordType, e.take());
}

void send_session_link(Host& host, std::string_view peer_id, LiveSession& live, const std::vector<NetworkLink>& links) {
  // A table entry without a session yet has no connection to measure.
  if (!live.session) return;
  const std::string kind = session_link_kind(live.session->connection().local_address(), links);
  bool sent = false;
  if (live.session->peer_caps & kCapLinkRecord) {
    const auto info = host.server_info_snapshot();
    sent = session::send_frame(*live.session->writer, link_record_frame(kind, links, info.tcp.port, info.http.port))
               .has_value();
  }
  bool changed = false;
  {
    // Comparing and storing under one lock means that of two threads bringing the same new kind,
    // only one sees a change.
    std::lock_guard lock(live.link_mutex);
    changed = live.link_kind != kind;
    live.link_kind = kind;
  }
  // A record that went out is reported even when the kind is unchanged; without a sent record only
  // a change is.
  if (!changed && !sent) return;
  log::info("session link", {{"peer", peer_id}, {"link", kind}, {"sent", sent}});
  host.emit(events::Link{std::string(peer_id), live.name, kind, sent});
}

void report_nearby_peer(Host& host, const DiscoveryHint& hint, std::chrono::steady_clock::time_point now) {
  if (hint.claimed_role != 1) return;
  const std::string id = identity::device_id_text(hint.claimed_device_id);
  std::optional<std::string> name;
  {
    // The name is copied out so that the trust lock is released before the live table is locked. A
    // revoked entry is passed over, not taken as the answer.
    std::lock_guard lock(host.trust_store()->mutex);
    for (const auto& d : host.trust_store()->store.devices) {
      if (d.device_id == id && !d.revoked) {
        name = d.name;
        break;
      }
    }
  }
  if (!name) return;
  {
    std::lock_guard lock(host.tables.live_mutex);
    if (host.tables.live.contains(id)) return;
  }
  bool recent = false;
  {
    std::lock_guard lock(host.tables.nearby_mutex);
    if (auto it = host.tables.nearby.find(id); it != host.tables.nearby.end()) {
      const auto& seen = it->second.seen;
      // The caller reads the clock before the lock is taken, so another call may have stored a
      // later time; that counts as recent. Whole seconds are compared: 44.9 s becomes 44 and is
      // recent, 45 s is not.
      recent = seen > now || std::chrono::duration_cast<std::chrono::seconds>(now - seen) < std::chrono::seconds(45);
    }
    // Always refreshed, so a phone that keeps announcing itself stays recent.
    host.tables.nearby[id] = NearbyPhone{*name, now};
  }
  if (recent) return;
  log::info("paired iPhone nearby",
            {{"peer", id}, {"from", hint.from.addr.text() + ":" + std::to_string(hint.from.port)}});
  host.emit(events::Nearby{id, *name});
}

void spawn_link_probe(std::string peer_id) {
  try {
    // The thread is detached and may outlive this call, so it owns its copy of the id. The
    // constructor throws system_error when no thread can be started.
    std::thread([peer = std::move(peer_id)] {
      platform::set_current_thread_name("link-probe");
      probe_link(peer);
    }).detach();
  } catch (const std::system_error& e) {
    log::warn("link probe not started", {{"error", e.what()}});
  }
}

}  // namespace velkrin::host
