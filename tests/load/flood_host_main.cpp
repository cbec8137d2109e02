// The session listener and the HTTPS server as the host runs them, in one
// process, for the flood tests: the real accept loop with the real
// accept_session, and the real HTTPS server with the real authorizer, over one
// trust store that holds one paired phone. Test use only.
//
//   flood_host --phone-pk HEX --token B64URL [--data DIR]
//
// Prints one JSON line when both listen:
//   {"session_port":P,"https_port":Q,"pc_static_pk":hex,"pin":"sha256//<base64>"}
// Commands on stdin: "stats" prints {"sessions":n,"refused":n,"in_flight":n} (in_flight: connections
// in their handshake or their session);
// "quit" or the end of input stops the process.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/blob/blob_store.h"
#include "core/crypto/random.h"
#include "core/crypto/x25519.h"
#include "core/encoding/encoding.h"
#include "core/identity/device_id.h"
#include "core/keystore/certificate_pin.h"
#include "core/keystore/tls_identity.h"
#include "core/session/responder.h"
#include "host/https/authorize.h"
#include "host/https/https_server.h"
#include "host/listener/listener.h"
#include "platform/tcp_socket.h"

namespace {

using namespace velkrin;
using Json = nlohmann::json;

std::mutex out_mutex;

void emit(const Json& j) {
  std::lock_guard lock(out_mutex);
  std::cout << j.dump() << std::endl;
}

int fail(const std::string& what) {
  std::cerr << "flood_host: " << what << std::endl;
  return 1;
}

struct Handlers {
  host::StreamSocketHandler stream;  // none: the flood has no media streams
  session::SessionHooks hooks;
};
using Result = std::expected<session::AcceptedSession, wire::ProtocolError>;

std::atomic<std::uint64_t> sessions{0};
std::atomic<std::uint64_t> refused{0};

}  // namespace

int main(int argc, char** argv) {
  std::string phone_pk_hex;
  std::string token_text;
  std::string data;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const std::string val = argv[i + 1];
    if (arg == "--phone-pk") phone_pk_hex = val;
    else if (arg == "--token") token_text = val;
    else if (arg == "--data") data = val;
    else return fail("unknown option " + arg);
  }
  const auto phone_pk = encoding::hex_decode(phone_pk_hex);
  const auto token = encoding::base64url_decode(token_text);
  if (!phone_pk || phone_pk->size() != 32 || !token || token->size() != 32 || data.empty())
    return fail("usage: flood_host --phone-pk HEX --token B64URL --data DIR");

  // One trust store for both servers, as the host keeps it.
  auto trust = std::make_shared<session::SharedTrustStore>();
  identity::StaticPublicKey pk{};
  std::copy(phone_pk->begin(), phone_pk->end(), pk.begin());
  identity::TrustedDevice phone;
  phone.device_id = identity::device_id_text_for_key(pk);
  phone.static_pk = encoding::hex_encode(pk);
  phone.name = "Test phone";
  phone.role = 1;
  phone.http_token = host::stored_http_token(*token);
  trust->store.devices.push_back(phone);

  session::ResponderConfig config;
  config.name = "Velkrin flood PC";
  config.role = 2;
  config.inbox = std::filesystem::path(data) / "inbox";
  config.trust_store = trust;
  config.pairing_slot = std::make_shared<pairing::PairingSlot>();
  const auto keys = crypto::x25519_generate();
  config.static_private = keys.private_key;
  config.static_public = keys.public_key;

  auto bound = platform::TcpListener::bind("127.0.0.1", 0);
  if (!bound) return fail("bind: " + bound.error().message());
  const std::uint16_t session_port = bound->port();

  using Context = host::ListenerContext<session::ResponderConfig, Handlers, Result>;
  using Seams = Context::Seams;
  // Both ports learn where the phone proved itself, as the host's do.
  auto phone_addresses = std::make_shared<host::PhoneAddresses>();
  Context ctx;
  ctx.listener = std::move(*bound);
  ctx.config = config;
  ctx.phone_addresses = phone_addresses;
  auto in_flight = ctx.in_flight;
  ctx.accept_session = std::make_shared<const Seams::AcceptSession>(
      [](platform::TcpSocket s, session::ResponderConfig c, Handlers h) {
        return session::accept_session(std::move(s), c, h.hooks);
      });
  ctx.on_session = std::make_shared<const Seams::OnSession>([](Result r) {
    if (!r) {
      ++refused;
      return;
    }
    ++sessions;
    // The session's events until it ends: the phone hangs up.
    while (r->events.recv()) {
    }
  });
  ctx.stream_handler_of = std::make_shared<const Seams::StreamHandlerOf>([](const Handlers& h) { return h.stream; });
  std::thread([c = std::move(ctx)]() mutable { host::accept_loop(std::move(c)); }).detach();

  auto identity = keystore::generate_tls_identity();
  if (!identity) return fail(identity.error().display());
  auto pin = keystore::spki_from_cert_der(identity->cert);
  if (!pin) return fail(pin.error().display());
  host::HttpsServerConfig https;
  https.bind_address = "127.0.0.1";
  https.port = 0;
  https.identity = std::move(*identity);
  https.phone_addresses = phone_addresses;
  auto store = blob::FsBlobStore::create(std::filesystem::path(data) / "blobs");
  if (!store) return fail(store.error().display());
  const auto auth_state = host::authorizer_state(std::nullopt, trust);
  auto router = host::make_blob_server(
      [](const host::UploadProgress&) {}, *store,
      [auth_state](const blob::HeaderPairs& h, const host::RequestOrigin& o) {
        return host::authorize_request(auth_state, h, o);
      },
      identity::device_id_text_for_key(keys.public_key), [](blob::BlobNotice) {});
  auto server = host::HttpsServer::start(std::move(https), router);
  if (!server) return fail(server.error().display());

  emit({{"session_port", session_port},
        {"https_port", (*server)->port()},
        {"pc_static_pk", encoding::hex_encode(ByteView(keys.public_key))},
        {"pin", "sha256//" + keystore::spki_pin_base64(*pin)}});

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (line == "stats")
      emit({{"sessions", sessions.load()}, {"refused", refused.load()}, {"in_flight", in_flight->load()}});
  }
  // Leaves without tidying up: detached threads end with the process.
  std::_Exit(0);
}
