/*
 * Accepts TLS connections, hands each to a BlobConnection, and starts and stops the threads that
 * serve them. start() builds the TLS context and binds the listener before it creates a thread,
 * then posts the first accept. The acceptor and its retry timer belong to the first network
 * context, and each accepted socket is given to the next context in turn. Slow work goes to one
 * separate context shared by the blocking threads. Stopping follows a fixed order: listener, idle
 * connections, remaining connections, blocking threads, network threads.
 */
#include "host/https/https_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "core/log/log.h"
#include "host/https/blob_connection.h"
#include "platform/net_reach.h"
#include "platform/thread_name.h"

namespace velkrin::host {

namespace {

constexpr std::chrono::milliseconds kPoll{10};
// The second wait in stop(), after the blocking threads have ended; whatever is still open then is
// abandoned.
constexpr std::chrono::seconds kStopBound{2};
constexpr std::chrono::milliseconds kAcceptRetry{100};

// The one protocol the server speaks.
constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// OpenSSL calls this only when the client sends an ALPN list. A list without http/1.1 ends the
// handshake with an alert; a client that sends no list gets through without a chosen protocol.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kAlpn, sizeof kAlpn, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Takes the oldest queued error and clears the rest, because the queue belongs to the thread and
// leftovers would be reported by a later, unrelated step. With an empty queue only the step's name
// is returned.
std::string openssl_error(std::string_view step) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  char text[256] = {0};
  if (e != 0) ERR_error_string_n(e, text, sizeof text);
  return std::string(step) + (e != 0 ? std::string(": ") + text : std::string());
}

std::expected<net::ssl::context, wire::ProtocolError> make_tls_context(const keystore::TlsIdentity& identity) {
  net::ssl::context ctx(net::ssl::context::tls_server);
  SSL_CTX* c = ctx.native_handle();
  if (SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) != 1) {
    return std::unexpected(wire::ProtocolError::crypto(openssl_error("tls version")));
  }
  // d2i_X509 moves the pointer past what it has read, so it gets a copy, which is set anew for the
  // key below.
  const unsigned char* p = identity.cert.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(identity.cert.size()));
  if (cert == nullptr) return std::unexpected(wire::ProtocolError::crypto(openssl_error("tls certificate")));
  const int cert_ok = SSL_CTX_use_certificate(c, cert);
  // The context holds its own reference, so this one is released whether or not the call
  // succeeded; the same goes for the key.
  X509_free(cert);
  if (cert_ok != 1) return std::unexpected(wire::ProtocolError::crypto(openssl_error("tls certificate")));
  p = identity.key.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(identity.key.size()));
  if (key == nullptr) return std::unexpected(wire::ProtocolError::crypto(openssl_error("tls key")));
  const int key_ok = SSL_CTX_use_PrivateKey(c, key);
  EVP_PKEY_free(key);
  // Both halves can parse and still not belong together; the check compares the key with the
  // certificate loaded above, which is why that comes first.
  if (key_ok != 1 || SSL_CTX_check_private_key(c) != 1) {
    return std::unexpected(wire::ProtocolError::crypto(openssl_error("tls key")));
  }
  SSL_CTX_set_alpn_select_cb(c, select_alpn, nullptr);
  return ctx;
}

// Carries over only the number, read as an errno value; the asio category is dropped.
wire::ProtocolError io_error(const net::error_code& ec) {
  return wire::ProtocolError::io(std::error_code(ec.value(), std::generic_category()));
}

// An exception from a handler leaves run(), and asio allows run() to be called again without a
// restart. One failing handler thus costs a log line, not the thread. A normal return means the
// context has no work left or was stopped.
void run_loop(net::asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      log::error("https handler failed", {{"error", e.what()}});
    }
  }
}

}  // namespace

bool accepts_dev_token(bool development, std::string_view peer_address) {
  if (!development) return false;
  net::error_code ec;
  const auto address = net::asio::ip::make_address(std::string(peer_address), ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::asio::ip::make_address_v4(net::asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

std::uint16_t http_port_setting(std::optional<std::string_view> env_value) {
  // At most five digits keeps the sum below 100000, so it cannot overflow. "65536" passes here and
  // falls to the range check, while "00080" gives 80.
  if (!env_value || env_value->empty() || env_value->size() > 5) return kDefaultHttpPort;
  unsigned v = 0;
  for (char c : *env_value) {
    if (c < '0' || c > '9') return kDefaultHttpPort;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v == 0 || v > 65535) return kDefaultHttpPort;
  return static_cast<std::uint16_t>(v);
}

// The contexts are declared before the acceptor, the timer and the core, so they are destroyed
// after the objects that refer to them.
struct HttpsServer::Impl {
  // One context per network thread: a connection lives on one of them for its
  // whole life, so its handlers never hop between threads (with one shared
  // context every TLS record of an upload woke the other thread).
  std::vector<std::unique_ptr<net::asio::io_context>> iocs;
  std::size_t next_ioc = 0;  // the acceptor's thread only
  net::asio::io_context blocking;
  std::vector<net::asio::executor_work_guard<net::asio::io_context::executor_type>> ioc_work;
  std::optional<net::asio::executor_work_guard<net::asio::io_context::executor_type>> blocking_work;
  std::shared_ptr<detail::ServerCore> core;
  std::optional<net::tcp::acceptor> acceptor;
  std::optional<net::asio::steady_timer> retry;
  std::vector<std::thread> io_threads;
  std::vector<std::thread> blocking_threads;
  std::uint16_t port = 0;
  std::mutex stop_mutex;
  bool stopped = false;  // guarded by stop_mutex

  void accept() {
    auto& ioc = *iocs[next_ioc++ % iocs.size()];
    // The new socket is bound to the chosen context, but the handler runs on the acceptor's own,
    // which is always the first. That keeps next_ioc on one thread.
    acceptor->async_accept(net::asio::any_io_executor(ioc.get_executor()),
                           [this](net::error_code ec, net::tcp::socket socket) { on_accept(ec, std::move(socket)); });
  }

  void on_accept(net::error_code ec, net::tcp::socket socket) {
    if (core->stopping || ec == net::asio::error::operation_aborted) return;
    if (ec) {
      const int e = ec.value();
      // These concern a single attempt, not the listener, so the next accept follows at once.
      if (e == ECONNABORTED || e == EPROTO || e == EINTR) return accept();
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory for a moment: try again shortly.
        retry->expires_after(kAcceptRetry);
        retry->async_wait([this](net::error_code wait_ec) {
          // The cancel in stop() comes too late for a timer that has already expired, so the flag
          // is checked as well.
          if (!wait_ec && !core->stopping) accept();
        });
        return;
      }
      log::error("https surface stopped: " + ec.message());
      return;
    }
    net::error_code addr_ec;
    const auto remote = socket.remote_endpoint(addr_ec);
    // The peer may be gone already, in which case its address can't be read; such connections are
    // all admitted under "?".
    const std::string address = addr_ec ? std::string("?") : remote.address().to_string();
    if (const auto id = core->admit(address)) {
      auto conn = std::make_shared<detail::BlobConnection>(std::move(socket), core, address, *id);
      // Tracked before it starts, so that stop() can find it in a snapshot from its first step on.
      core->track(*id, conn);
      conn->start();
    } else {
      net::error_code ignored;
      socket.close(ignored);
    }
    accept();
  }

  bool wait_for_connections(std::chrono::milliseconds bound) const {
    const auto until = std::chrono::steady_clock::now() + bound;
    // The count is looked at before the deadline, so even a bound of zero returns true when
    // nothing is open.
    while (core->count() != 0) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(kPoll);
    }
    return true;
  }

  void stop() {
    {
      std::lock_guard lock(stop_mutex);
      if (stopped) return;
      stopped = true;
    }
    core->stopping = true;
    // Posted rather than called, because the acceptor and the timer are used on the first
    // context's thread.
    net::asio::post(*iocs.front(), [this] {
      net::error_code ignored;
      acceptor->close(ignored);
      retry->cancel();
    });
    for (auto& weak : core->snapshot()) {
      if (auto c = weak.lock()) c->close_if_idle();
    }
    if (!wait_for_connections(core->limits.shutdown_grace)) {
      // A fresh snapshot, since connections may have come or gone during the grace period.
      for (auto& weak : core->snapshot()) {
        if (auto c = weak.lock()) c->force_close();
      }
    }
    // Blocking steps finish what they hold (writers roll back as they go).
    blocking_work.reset();
    for (auto& t : blocking_threads) t.join();
    wait_for_connections(kStopBound);
    ioc_work.clear();
    // A connection still open has operations pending, which would keep run() from returning and
    // the join below from ending.
    if (core->count() != 0) {
      for (auto& ioc : iocs) ioc->stop();
    }
    for (auto& t : io_threads) t.join();
  }
};

HttpsServer::HttpsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpsServer::~HttpsServer() { shutdown(); }

// Every error return comes before the first thread is created, so a failed start only has to
// destroy the Impl.
std::expected<std::unique_ptr<HttpsServer>, wire::ProtocolError> HttpsServer::start(HttpsServerConfig config,
                                                                                   std::shared_ptr<BlobServer> router) {
  auto tls = make_tls_context(config.identity);
  if (!tls) return std::unexpected(tls.error());
  auto impl = std::make_unique<Impl>();
  impl->core = std::make_shared<detail::ServerCore>(std::move(*tls), impl->blocking, std::move(router), config.limits,
                                                    config.development, config.phone_addresses);

  net::error_code ec;
  const auto address = net::asio::ip::make_address_v4(config.bind_address, ec);
  if (ec) return std::unexpected(io_error(ec));
  if (!platform::address_permitted(config.bind_address)) {
    return std::unexpected(wire::ProtocolError::io(platform::loopback_refusal()));
  }
  // At least one context is needed even if the setting is 0: the acceptor lives on the first, and
  // accept() divides by their number.
  for (unsigned i = 0; i < std::max(1u, config.io_threads); ++i) {
    impl->iocs.push_back(std::make_unique<net::asio::io_context>(1));
  }
  impl->acceptor.emplace(*impl->iocs.front());
  auto& acceptor = *impl->acceptor;
  const net::tcp::endpoint endpoint(address, config.port);
  acceptor.open(endpoint.protocol(), ec);
  // Lets a restarted server bind while old connections on the port are still in TIME_WAIT. Each
  // step runs only if the one before succeeded, so ec keeps the first failure.
  if (!ec) acceptor.set_option(net::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(config.backlog, ec);
  if (ec) return std::unexpected(io_error(ec));
  // Asked back from the socket because port 0 lets the system choose.
  impl->port = acceptor.local_endpoint(ec).port();
  if (ec) return std::unexpected(io_error(ec));
  impl->retry.emplace(*impl->iocs.front());

  // The guards must be there before the threads: run() on a context without work returns at once,
  // and its thread would end.
  for (auto& ioc : impl->iocs) impl->ioc_work.emplace_back(ioc->get_executor());
  impl->blocking_work.emplace(impl->blocking.get_executor());
  // The threads keep this plain pointer. It stays good when the unique_ptr moves into the server,
  // as the Impl itself does not move.
  Impl* raw = impl.get();
  for (unsigned i = 0; i < std::max(1u, config.blocking_threads); ++i) {
    raw->blocking_threads.emplace_back([raw] {
      platform::set_current_thread_name("velkrin-blob");
      run_loop(raw->blocking);
    });
  }
  for (auto& ioc : raw->iocs) {
    raw->io_threads.emplace_back([ioc = ioc.get()] {
      platform::set_current_thread_name("velkrin-https");
      run_loop(*ioc);
    });
  }
  net::asio::post(*raw->iocs.front(), [raw] { raw->accept(); });
  return std::unique_ptr<HttpsServer>(new HttpsServer(std::move(impl)));
}

std::uint16_t HttpsServer::port() const { return impl_->port; }

void HttpsServer::shutdown() { impl_->stop(); }

std::size_t HttpsServer::connection_count() const { return impl_->core->count(); }

}  // namespace velkrin::host
