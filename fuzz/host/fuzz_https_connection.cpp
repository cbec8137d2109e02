// A whole HTTPS connection's bytes against the host's server: the input is
// what a client sends after the TLS handshake (several requests, keep-alive,
// bodies, uploads, "Expect: 100-continue", broken headers), written in
// pieces of the input's choosing, then the client says no more and reads
// whatever comes back until the server closes.
//
// The server runs as the host runs it, on its own network and blocking
// threads, over a loopback socket, with the real authorizer (one paired
// phone's token and the development token) and a blob store in memory that
// starts empty for every input.
//
// The first byte picks the size of the writes; the rest is the plaintext.
// Whatever the client sends, the server closes the connection and lets it
// go (within a bound far beyond any time-out it may wait on), and what it
// sends back starts as an HTTP/1.1 response.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/blob/blob_store.h"
#include "core/encoding/encoding.h"
#include "core/identity/trust_store.h"
#include "core/keystore/tls_identity.h"
#include "fuzz/fuzz_input.h"
#include "host/https/authorize.h"
#include "host/https/beast.h"
#include "host/https/blob_pipeline.h"
#include "host/https/https_server.h"
#include "platform/testing/memory_file_system.h"

using namespace velkrin;
using namespace velkrin::host;

namespace {

using velkrin::fuzzing::fail;

// The store in memory, made afresh for each input; the server keeps this
// one, which hands every call to the current store.
class CurrentStore final : public blob::BlobStore {
 public:
  void renew() {
    files_.clear();
    auto made = blob::FsBlobStore::create("/blobs", files_, blob::BlobLimits{.max_owner_bytes = 1 << 20});
    if (!made) fail("no blob store");
    std::lock_guard lock(mutex_);
    store_ = std::move(*made);
  }
  std::expected<std::optional<std::uint64_t>, blob::ProtocolError> blob_len(std::string_view key) override {
    return now()->blob_len(key);
  }
  std::expected<blob::AppendStart, blob::ProtocolError> begin_append(std::string_view key, std::uint64_t offset) override {
    return now()->begin_append(key, offset);
  }
  std::expected<std::unique_ptr<blob::BlobReader>, blob::ProtocolError> open_range(std::string_view key,
                                                                                  std::uint64_t offset,
                                                                                  std::uint64_t len) override {
    return now()->open_range(key, offset, len);
  }
  std::expected<crypto::Sha256Digest, blob::ProtocolError> blob_sha256(std::string_view key) override {
    return now()->blob_sha256(key);
  }
  void mark_complete(std::string_view key) override { now()->mark_complete(key); }

 private:
  std::shared_ptr<blob::FsBlobStore> now() {
    std::lock_guard lock(mutex_);
    return store_;
  }
  platform::testing::MemoryFileSystem files_;
  std::mutex mutex_;
  std::shared_ptr<blob::FsBlobStore> store_;  // guarded by mutex_
};

// The phone's token: 32 bytes 0x01..0x20, sent as "Velkrin " and its
// base64url form; the development token is "fuzz-dev-token".
struct Server {
  struct Trust {
    std::mutex mutex;
    identity::TrustStore store;
  };
  std::shared_ptr<CurrentStore> store = std::make_shared<CurrentStore>();
  std::shared_ptr<Trust> trust = std::make_shared<Trust>();
  std::unique_ptr<HttpsServer> server;

  Server() {
    Bytes token(32);
    for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(i + 1);
    identity::TrustedDevice phone;
    phone.device_id = "fuzzphone";
    phone.static_pk = std::string(64, 'a');
    phone.http_token = stored_http_token(token);
    trust->store.devices.push_back(phone);
    const AuthorizerState auth = authorizer_state(std::optional<std::string>("fuzz-dev-token"), trust);
    store->renew();
    auto router = make_blob_server(
        [](const UploadProgress&) {}, store,
        [auth](const blob::HeaderPairs& headers, const RequestOrigin& origin) {
          return authorize_request(auth, headers, origin);
        },
        "fuzz-fingerprint", [](blob::BlobNotice) {});
    HttpsServerConfig config;
    config.development = true;
    config.bind_address = "127.0.0.1";
    config.port = 0;
    auto identity = keystore::generate_tls_identity();
    if (!identity) fail("no TLS identity");
    config.identity = std::move(*identity);
    config.io_threads = 1;
    config.blocking_threads = 1;
    config.limits.new_per_second_per_address = 1e9;
    config.limits.new_burst_per_address = 1e9;
    // Short time-outs: none is ever waited for, since the client always
    // says when it is done; these only bound a server that would hang.
    for (auto* t : {&config.limits.handshake_timeout, &config.limits.header_timeout, &config.limits.stranger_timeout,
                    &config.limits.buffered_body_timeout, &config.limits.write_timeout, &config.limits.linger_timeout})
      *t = std::chrono::milliseconds(3000);
    config.limits.upload_body_timeout = std::chrono::milliseconds(3000);
    auto started = HttpsServer::start(std::move(config), std::move(router));
    if (!started) fail("no server");
    server = std::move(*started);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server s;
  static net::asio::io_context ioc;
  static net::ssl::context tls = [] {
    net::ssl::context c(net::ssl::context::tls_client);
    c.set_verify_mode(net::ssl::verify_none);
    return c;
  }();
  if (size == 0) return 0;
  static const std::size_t kPieces[] = {1, 7, 100, 1000, 1 << 20};
  const std::size_t piece = kPieces[data[0] % std::size(kPieces)];
  const std::size_t plain = size - 1;
  s.store->renew();

  net::ssl::stream<net::tcp::socket> client(ioc, tls);
  net::error_code ec;
  // A machine busy with other connections can refuse one now and then
  // (its ports in use, the server's backlog full): tried again, and named.
  const net::tcp::endpoint address(net::asio::ip::make_address_v4("127.0.0.1"), s.server->port());
  for (int attempt = 0; attempt < 100; ++attempt) {
    client.next_layer().connect(address, ec);
    if (!ec) break;
    client.next_layer().close();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (ec) fail("no connection: " + ec.message());
  client.handshake(net::ssl::stream_base::client, ec);
  std::string reply;
  if (!ec) {
    for (std::size_t at = 0; at < plain && !ec; at += piece) {
      net::asio::write(client, net::asio::buffer(data + 1 + at, std::min(piece, plain - at)), ec);
    }
    // No more from the client: the end of its side of the connection.
    client.next_layer().shutdown(net::tcp::socket::shutdown_send, ec);
    std::array<char, 16384> buf;
    for (;;) {
      const std::size_t n = client.read_some(net::asio::buffer(buf), ec);
      if (ec) break;
      if (reply.size() < 4096) reply.append(buf.data(), std::min(n, 4096 - reply.size()));
    }
  }
  client.next_layer().close(ec);

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (s.server->connection_count() != 0) {
    if (std::chrono::steady_clock::now() > until) fail("the server kept a connection its client left");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (!reply.empty() && !reply.starts_with("HTTP/1.1 ")) fail("a reply that is not HTTP/1.1");
  return 0;
}
