// A host for the end-to-end tests of the PC's sends: a real Host whose
// live-session table holds the phones that connect on 127.0.0.1 (real
// handshake and session code), and the host's own delivery to them.
//
//   delivery_host --data DIR [--port N] [--reply-timeout-ms N]
//
// DIR holds trusted.json. Prints one JSON line when it listens: {"port",
// "static_pk" (hex), "device_id"}; then {"event": "session", "device_id"}
// for each phone that joins the table and {"event": "closed", "device_id"}
// for each that leaves it. Commands on stdin, one per line, each answered
// by one JSON line:
//   text TEXT          -> the delivery verdict of a text
//   clipboard JSON     -> the same for {"text", "html" (optional)}
//   file PATH          -> the same for a file
//       verdict: {"result": "delivered" | "queued" | "failed", and for failed
//                 "peer", "reason" (or null), "detail", "local"}
//   history            -> {"history": [{"text", "html", "src", "from", "via"}]}
//   outgoing-names     -> {"outgoing_names": {file id hex: name}}
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "companion/sync/clip_history.h"
#include "core/encoding/encoding.h"
#include "core/identity/device_id.h"
#include "core/identity/trust_store.h"
#include "core/keystore/memory_key_store.h"
#include "core/session/responder.h"
#include "host/identity/load_identity.h"
#include "host/service/delivery.h"
#include "host/service/host.h"
#include "platform/path_text.h"
#include "platform/tcp_socket.h"

namespace {

using namespace velkrin;
using nlohmann::json;

std::mutex g_out;

void print(const json& line) {
  std::lock_guard lock(g_out);
  std::cout << line.dump() << std::endl;
}

json verdict(const host::DeliveryResult& r) {
  if (std::holds_alternative<host::Delivered>(r)) return {{"result", "delivered"}};
  if (std::holds_alternative<host::Queued>(r)) return {{"result", "queued"}};
  const auto& f = std::get<host::Failed>(r).failure;
  return {{"result", "failed"},
          {"peer", f.peer},
          {"reason", f.reason ? json(*f.reason) : json(nullptr)},
          {"detail", f.detail},
          {"local", f.refused_locally}};
}

// Puts each accepted session into the host's table, as the running program
// does, and takes it out when it ends (unless a newer one replaced it).
void serve_connection(const std::shared_ptr<host::Host>& host, const session::SessionHooks& hooks,
                      platform::TcpSocket socket, std::uint64_t number) {
  auto accepted = session::accept_session(std::move(socket), host->session_settings(), hooks);
  if (!accepted) return;
  const std::string id = identity::device_id_text_for_key(accepted->peer_static);
  {
    auto live = std::make_shared<host::LiveSession>();
    live->name = accepted->peer_name;
    live->session = accepted->session;
    live->session_number = number;
    std::lock_guard lock(host->tables.live_mutex);
    host->tables.live[id] = std::move(live);
  }
  print({{"event", "session"}, {"device_id", id}});
  while (accepted->events.recv()) {
  }
  {
    std::lock_guard lock(host->tables.live_mutex);
    auto it = host->tables.live.find(id);
    if (it != host->tables.live.end() && it->second->session_number == number) host->tables.live.erase(it);
  }
  print({{"event", "closed"}, {"device_id", id}});
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::optional<std::filesystem::path> data;
  session::SessionHooks hooks;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = static_cast<std::uint16_t>(std::stoul(argv[++i]));
    } else if (a == "--data" && i + 1 < argc) {
      data = argv[++i];
    } else if (a == "--reply-timeout-ms" && i + 1 < argc) {
      hooks.reply_timeout = std::chrono::milliseconds(std::stoul(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: delivery_host --data DIR [--port N] [--reply-timeout-ms N]\n");
      return 2;
    }
  }
  if (!data) {
    std::fprintf(stderr, "--data is required\n");
    return 2;
  }
  auto store = identity::load_trust_store(*data / "trusted.json");
  if (!store) {
    std::fprintf(stderr, "trusted.json: %s\n", store.error().display().c_str());
    return 2;
  }
  keystore::MemoryKeyStore keys;
  auto identity = host::load_identity(keys, "Velkrin test PC");
  if (!identity) return 1;
  host::HostParts parts;
  parts.config = host::default_host_config(*data);
  parts.config.name = "Velkrin test PC";
  parts.identity.static_private = identity->static_private;
  parts.identity.static_public = identity->static_public;
  parts.identity.tls.cert = identity->tls.cert;
  parts.trust_store = std::make_shared<session::SharedTrustStore>();
  parts.trust_store->store = std::move(*store);
  auto created = host::Host::create(std::move(parts));
  if (!created) return 1;
  const std::shared_ptr<host::Host> host = *created;

  auto listener = platform::TcpListener::bind("127.0.0.1", port);
  if (!listener) {
    std::fprintf(stderr, "listen: %s\n", listener.error().message().c_str());
    return 1;
  }
  print({{"port", listener->port()},
         {"static_pk", encoding::hex_encode(ByteView(host->session_settings().static_public))},
         {"device_id", identity::device_id_text_for_key(host->session_settings().static_public)}});
  std::thread([&] {
    for (std::uint64_t number = 1;; ++number) {
      auto socket = listener->accept();
      if (!socket) return;
      std::thread([host, hooks, s = std::move(*socket), number]() mutable {
        serve_connection(host, hooks, std::move(s), number);
      }).detach();
    }
  }).detach();

  std::string line;
  while (std::getline(std::cin, line)) {
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (command == "text") {
      print(verdict(host::send_item_to_phones(host, host::OutgoingText{rest})));
    } else if (command == "clipboard") {
      const json item = json::parse(rest, nullptr, false);
      if (item.is_discarded() || !item.contains("text")) {
        print({{"error", "bad item"}});
        continue;
      }
      host::OutgoingClipboard clip{item["text"].get<std::string>(), std::nullopt};
      if (item.contains("html") && item["html"].is_string()) clip.html = item["html"].get<std::string>();
      print(verdict(host::send_item_to_phones(host, clip)));
    } else if (command == "file") {
      print(verdict(host::send_item_to_phones(host, host::OutgoingFile{platform::path_from_utf8(rest)})));
    } else if (command == "history") {
      json out = json::array();
      std::lock_guard lock(host->sync->mutex);
      for (const auto& item : companion::sync::clip_items(host->sync->replica.streams)) {
        out.push_back({{"text", item.text},
                       {"html", item.html ? json(*item.html) : json(nullptr)},
                       {"src", item.src},
                       {"from", item.from},
                       {"via", item.via}});
      }
      print({{"history", out}});
    } else if (command == "outgoing-names") {
      json out = json::object();
      std::lock_guard lock(host->tables.outgoing_mutex);
      for (const auto& [key, name] : host->tables.outgoing_names) out[key] = name;
      print({{"outgoing_names", out}});
    } else {
      print({{"error", "unknown command"}});
    }
  }
  // Leaves without tidying up: the detached threads end with the process.
  std::_Exit(0);
}
