// Runs the HTTPS blob server on 127.0.0.1 with a fresh identity and paired
// phones, for the test phone and curl. Test use only.
//
//   https_host [--phones N] [--dev-token T] [--development 0|1] [--idle-ms MS]
//              [--header-ms MS] [--max-connections N] [--max-per-address N]
//              [--data DIR]
//
// The development token counts only with "--development 1".
//
// Prints one JSON line when ready:
//   {"ready":true,"port":P,"pin":"sha256//<base64>","fp":..,"data":DIR,
//    "dev":T|null,"phones":[{"id":..,"token":<base64url>},..]}
// then one JSON line per notice ({"notice":"text"|"open"|"upload",..}) and
// per progress record ({"progress":{..}}). Reads commands from stdin:
// "revoke <id>" (prints {"revoked":id}); end of input or "quit" stops the
// server and prints {"stopped":true}.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "core/blob/blob_store.h"
#include "core/crypto/random.h"
#include "core/encoding/encoding.h"
#include "core/identity/device_id.h"
#include "core/identity/trust_store.h"
#include "core/keystore/certificate_pin.h"
#include "core/keystore/tls_identity.h"
#include "host/https/authorize.h"
#include "host/https/https_server.h"

namespace {

using namespace velkrin;
using Json = nlohmann::json;

// Sets up a data folder, a TLS identity and a list of phones, starts the blob server on them and
// then serves commands from standard input. Server callbacks turn notices and upload progress into
// JSON lines, which share one output lock with the main thread. The trust list is shared as well:
// requests are authorized against the same object that the revoke command changes. The phones must
// be saved and read back before the server starts, and the ready line follows a successful start.
std::mutex out_mutex;

// Notice text comes from clients, so bytes that are not valid UTF-8 are replaced instead of making
// dump() throw. endl flushes, so a waiting test sees the line at once.
void emit(const Json& j) {
  std::lock_guard lock(out_mutex);
  std::cout << j.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
}

// Once the server runs, the store may be touched only with the mutex held. The setup in main goes
// without it because no other thread has the object yet.
struct SharedTrust {
  std::mutex mutex;
  identity::TrustStore store;
};

// Optional values that are absent become null, so the keys of a notice kind stay the same. An
// upload is described by length and hash, not by its content.
Json notice_json(const blob::BlobNotice& n) {
  Json j;
  auto principal = [](const std::optional<std::string>& p) { return p ? Json(*p) : Json(nullptr); };
  if (const auto* t = std::get_if<blob::TextNotice>(&n)) {
    j = {{"notice", "text"}, {"id", t->id}, {"text", t->text}, {"principal", principal(t->principal)},
         {"html", t->html ? Json(*t->html) : Json(nullptr)}};
  } else if (const auto* o = std::get_if<blob::OpenNotice>(&n)) {
    j = {{"notice", "open"}, {"id", o->id}, {"url", o->url}, {"principal", principal(o->principal)}};
  } else if (const auto* u = std::get_if<blob::UploadNotice>(&n)) {
    j = {{"notice", "upload"}, {"id", u->id}, {"principal", principal(u->principal)}, {"len", u->len},
         {"sha256", encoding::hex_encode(ByteView(u->sha256))}};
  }
  return j;
}

// The elapsed count is printed without conversion, so "elapsed_ns" relies on the duration type
// counting nanoseconds.
Json progress_json(const host::UploadProgress& p) {
  return {{"progress",
           {{"id", p.id},
            {"principal", p.principal ? Json(*p.principal) : Json(nullptr)},
            {"total", p.total ? Json(*p.total) : Json(nullptr)},
            {"start", p.start},
            {"stored", p.stored},
            {"elapsed_ns", p.elapsed.count()},
            {"status", p.status ? Json(*p.status) : Json(nullptr)},
            {"final", p.final},
            {"done", p.done}}}};
}

// Writes to standard error, which keeps standard output pure JSON, and returns the exit status so
// that main can return the call directly.
int fail(const std::string& what) {
  std::cerr << "https_host: " << what << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int phones = 2;
  std::optional<std::string> dev_token;
  // Read before the options, so --dev-token overrides the environment.
  if (const char* env = std::getenv("VELKRIN_DEV_TOKEN")) dev_token = env;
  host::BlobServerOptions options;
  host::HttpsServerConfig config;
  config.bind_address = "127.0.0.1";
  config.port = 0;
  std::string data;
  // Options are taken strictly as name and value pairs, two arguments per step.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const std::string val = argv[i + 1];
    if (arg == "--phones") phones = std::stoi(val);
    else if (arg == "--dev-token") dev_token = val;
    else if (arg == "--development") config.development = val == "1";
    else if (arg == "--idle-ms") options.body_idle_timeout = std::chrono::milliseconds(std::stoll(val));
    else if (arg == "--header-ms") config.limits.header_timeout = std::chrono::milliseconds(std::stoll(val));
    else if (arg == "--max-connections") config.limits.max_connections = std::stoul(val);
    else if (arg == "--max-per-address") config.limits.max_connections_per_address = std::stoul(val);
    else if (arg == "--data") data = val;
    else return fail("unknown option " + arg);
  }
  if (data.empty()) {
    // A fresh folder of its own; it stays for the test to look into.
    const auto folder =
        std::filesystem::temp_directory_path() / ("velkrin_https_" + encoding::hex_encode(crypto::random_bytes(6)));
    std::error_code ec;
    // create_directory also returns false when the folder already exists, so a run does not share
    // a generated folder with an earlier one.
    if (!std::filesystem::create_directory(folder, ec)) return fail("data folder: " + ec.message());
    data = folder.string();
  }

  auto identity = keystore::generate_tls_identity();
  if (!identity) return fail(identity.error().display());
  // The pin has to be computed before the identity is moved into the configuration below.
  auto pin = keystore::spki_from_cert_der(identity->cert);
  if (!pin) return fail(pin.error().display());
  config.identity = std::move(*identity);

  // Paired phones, stored the way pairing stores them: only the hash of each
  // token reaches trusted.json.
  auto trust = std::make_shared<SharedTrust>();
  Json phone_list = Json::array();
  for (int i = 0; i < phones; ++i) {
    // Random bytes are enough for a key here: only the device id and its hex form are derived from
    // it.
    identity::StaticPublicKey pk{};
    crypto::random_bytes(pk);
    Bytes token(32);
    crypto::random_bytes(token);
    identity::TrustedDevice d;
    d.device_id = identity::device_id_text_for_key(pk);
    d.static_pk = encoding::hex_encode(pk);
    d.name = "Phone " + std::to_string(i + 1);
    d.role = 1;
    d.http_token = host::stored_http_token(token);
    trust->store.devices.push_back(d);
    // The ready line is where the test learns the token itself; the trust record holds the form
    // made by stored_http_token.
    phone_list.push_back({{"id", d.device_id}, {"token", encoding::base64url_encode(token)}});
  }
  // The path must be set first, as saving uses it and the load below reads the same file.
  trust->store.path = std::filesystem::path(data) / "trusted.json";
  if (auto saved = identity::save_trust_store(trust->store); !saved) return fail(saved.error().display());
  auto loaded = identity::load_trust_store(*trust->store.path);
  if (!loaded) return fail(loaded.error().display());
  // From here on the server works with the list as read back from disk, so a record that does not
  // survive the round trip shows up in the tests.
  trust->store = std::move(*loaded);

  auto store = blob::FsBlobStore::create(std::filesystem::path(data) / "blobs");
  if (!store) return fail(store.error().display());
  // This key serves only to give the server a fingerprint; it has no tie to the TLS certificate.
  identity::StaticPublicKey own{};
  crypto::random_bytes(own);
  const std::string fingerprint = identity::device_id_text_for_key(own);

  // Holds the same shared trust object as the command loop, not a copy of the list.
  const auto auth_state = host::authorizer_state(dev_token, trust);
  auto router = host::make_blob_server(
      [](const host::UploadProgress& p) { emit(progress_json(p)); }, *store,
      [auth_state](const blob::HeaderPairs& h, const host::RequestOrigin& o) {
        return host::authorize_request(auth_state, h, o);
      },
      fingerprint,
      [](blob::BlobNotice n) { emit(notice_json(n)); }, options);
  auto server = host::HttpsServer::start(std::move(config), router);
  if (!server) return fail(server.error().display());

  // Printed after the start because the system chose the port. "dev" shows the token whenever one
  // was given, even if development mode is off and it does not count.
  emit({{"ready", true},
        {"port", (*server)->port()},
        {"pin", "sha256//" + keystore::spki_pin_base64(*pin)},
        {"fp", fingerprint},
        {"data", data},
        {"dev", dev_token ? Json(*dev_token) : Json(nullptr)},
        {"phones", phone_list}});

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    // rfind with position 0 tests for a prefix, and 7 is the length of "revoke " with its space:
    // "revoke ABC" gives "ABC".
    if (line.rfind("revoke ", 0) == 0) {
      const std::string id = line.substr(7);
      {
        // The lock is released before the answer is printed, so slow output does not hold up users
        // of the trust list, and the two locks are not held together here.
        std::lock_guard lock(trust->mutex);
        identity::revoke_trusted_device(trust->store.devices, id);
      }
      // The result of the revocation is not looked at, so an id that matches no phone gets the
      // same answer.
      emit({{"revoked", id}});
    }
  }
  (*server)->shutdown();
  // Comes after shutdown() has returned, so a test can take this line as the end of the server.
  emit({{"stopped", true}});
  return 0;
}
