#pragma once
// The host's HTTPS server: TLS 1.3 with the PC's self-signed identity,
// HTTP/1.1, every request through the blob pipeline (blob_pipeline.h).
//
// Threads: io_threads run the network side, each with its own connections;
// blocking_threads run every store and state-lock step. Both are named
// "velkrin-https" and "velkrin-blob".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/keystore/tls_identity.h"
#include "core/wire/protocol_error.h"
#include "host/admission/phone_addresses.h"
#include "host/https/blob_pipeline.h"

namespace velkrin::host {

inline constexpr std::uint16_t kDefaultHttpPort = 41772;

// VELKRIN_PORT's value as the HTTP port: decimal digits within 1 to 65535;
// absent or anything else gives 41772.
std::uint16_t http_port_setting(std::optional<std::string_view> env_value);

// Whether requests from peer_address (numeric, as accepted) may use the
// development token: only in development mode and only from a loopback
// address (127.0.0.0/8, ::1, or 127.x mapped into IPv6). Anything that does
// not parse is not loopback.
bool accepts_dev_token(bool development, std::string_view peer_address);

// Bounds that keep one client from holding the server. The body idle time-out
// of uploads is the blob server's (BlobServerOptions).
//
// A connection proves itself only with a request whose token checked; every
// other one (TLS unfinished, waiting for or sending a request without a valid
// token) is unproven. At a connection limit an unproven one is closed to make
// room (the oldest of the address that holds the most); only when every
// counted connection has proved itself is the new one closed at once instead.
// Unproven connections read with small buffers and under stranger_timeout.
struct HttpsLimits {
  std::size_t max_connections = 256;
  std::size_t max_connections_per_address = 32;
  // Of those, the unproven ones: the oldest gives way to a newcomer at these
  // (each holds a TLS engine and buffers while it proves nothing).
  std::size_t max_unproven = 256;
  std::size_t max_unproven_per_address = 16;
  // Unproven connections from paired phones' addresses, beside those;
  // strangers never make them give way.
  std::size_t max_reserved = 32;
  // New connections per client address: a burst, then a steady rate; the
  // surplus is closed at once.
  double new_per_second_per_address = 10;
  double new_burst_per_address = 20;
  std::chrono::milliseconds handshake_timeout{10'000};
  // From the end of one request (or the handshake) to the end of the next
  // request's header; an idle connection is closed after it.
  std::chrono::milliseconds header_timeout{60'000};
  // A connection that has never shown a valid token (a stranger's): from the
  // end of the handshake or of its last reply to the end of its next
  // request, header and body together. A phone sends its header at once and
  // its body only after its token was checked, so this never bounds it.
  std::chrono::milliseconds stranger_timeout{5'000};
  std::uint32_t max_header_bytes = 16 * 1024;  // a longer header gets 431
  // The whole body of a buffered request (at most 1 MiB).
  std::chrono::milliseconds buffered_body_timeout{120'000};
  // The whole body of one upload request (at most 64 MiB), beside the idle
  // time-out between its pieces.
  std::chrono::milliseconds upload_body_timeout{30 * 60'000};
  // One write that makes no progress (a client that stops reading).
  std::chrono::milliseconds write_timeout{60'000};
  // After a reply with Connection: close, unread request bytes are read and
  // dropped for at most this long so that the client sees the reply.
  std::chrono::milliseconds linger_timeout{2'000};
  std::chrono::milliseconds shutdown_grace{2'000};
};

struct HttpsServerConfig {
  // Development mode. Off by default; the host turns it on only when it was
  // explicitly started for development. Only then is the development bearer
  // token (VELKRIN_DEV_TOKEN) accepted, and even then only from a loopback
  // peer; otherwise that token is answered like any unknown token (401).
  bool development = false;
  std::string bind_address = "0.0.0.0";  // numeric IPv4
  std::uint16_t port = kDefaultHttpPort;  // 0: any free port
  int backlog = 128;
  keystore::TlsIdentity identity;
  HttpsLimits limits;
  unsigned io_threads = 2;
  unsigned blocking_threads = 4;
  // Where paired phones proved themselves lately, shared with the session
  // port: their connections have places of their own (HttpsLimits::
  // max_reserved), and a valid token adds its address. Null: none.
  std::shared_ptr<PhoneAddresses> phone_addresses;
};

// A running server. start() returns once the listener is bound and the
// threads run; the destructor (or shutdown) stops it. A listener failure
// while running logs "https surface stopped: <error>" and ends accepting;
// nothing restarts it.
class HttpsServer {
 public:
  // Binding failures are Io errors; a bad identity a Crypto error.
  static std::expected<std::unique_ptr<HttpsServer>, wire::ProtocolError> start(HttpsServerConfig config,
                                                                                std::shared_ptr<BlobServer> router);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  std::uint16_t port() const;
  // Stops accepting, closes idle connections, gives requests in progress the
  // grace period, then closes the rest and joins every thread. Idempotent;
  // from any thread but the server's own.
  void shutdown();
  // Open connections (tests).
  std::size_t connection_count() const;

 private:
  struct Impl;
  explicit HttpsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkrin::host
