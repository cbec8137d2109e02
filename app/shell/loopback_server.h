#pragma once
// The loopback shell's network side: an HTTP/1.1 and WebSocket server on
// 127.0.0.1, written with Boost.Beast and kept in one translation unit. It
// knows nothing of pages or commands: every request goes to the site, which
// answers it; every WebSocket becomes a PageSocket the site sends on.
//
// Threads: the server's own I/O threads (one strand per connection) call the
// site. Site callbacks must not block for long; answers may be given later
// from any thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/shell/http_types.h"

namespace velkrin::app::shell {

enum class SocketSend {
  queued,
  full,    // too much waits for the page already (it does not read): this one was not queued
  closed,  // the socket has closed
};

// One WebSocket to a page. Messages go out in the order sent.
class PageSocket {
 public:
  virtual ~PageSocket() = default;
  // Queues a message. Any thread. A binary message is shared, not copied:
  // a large media frame is written from the one buffer it was built in.
  virtual SocketSend send_text(std::string text) = 0;
  virtual SocketSend send_binary(std::shared_ptr<const std::vector<std::uint8_t>> data) = 0;
  virtual void close() = 0;
};

// Where the body of an upload goes, piece by piece as it arrives, so that a
// large file never sits in memory whole. Called on the connection's strand,
// one call at a time.
class UploadSink {
 public:
  virtual ~UploadSink() = default;
  // The next piece; a refusal ends the upload with that answer (then abort
  // follows).
  virtual std::expected<void, HttpResponse> write(std::span<const std::uint8_t> bytes) = 0;
  // The whole body arrived; reply is called exactly once, from any thread.
  virtual void finish(std::function<void(HttpResponse)> reply) = 0;
  // The body will not arrive whole (the connection ended, a limit or a write
  // failed): what was taken is dropped.
  virtual void abort() = 0;
};

struct UploadStart {
  std::shared_ptr<UploadSink> sink;
  std::uint64_t max_bytes = 0;  // a longer body is refused with 413
};

class LoopbackSite {
 public:
  virtual ~LoopbackSite() = default;
  // A plain request. reply is called exactly once, from any thread.
  virtual void handle_request(HttpRequest request, std::function<void(HttpResponse)> reply) = 0;
  // A request's head (its body not read yet): nullopt for an ordinary
  // request (read whole, then handle_request); for an upload, its refusal
  // (answered at once, the body left unread and the connection closed) or
  // where its body goes.
  virtual std::optional<std::expected<UploadStart, HttpResponse>> begin_upload(const HttpRequest& head) {
    (void)head;
    return std::nullopt;
  }
  // A WebSocket upgrade: the refusal to send, or the key the socket is kept
  // under.
  virtual std::expected<std::string, HttpResponse> accept_socket(const HttpRequest& request) = 0;
  virtual void socket_opened(const std::string& key, std::shared_ptr<PageSocket> socket) = 0;
  virtual void socket_closed(const std::string& key, const PageSocket* socket) = 0;
};

struct LoopbackServerLimits {
  std::size_t max_header_bytes = 16 * 1024;
  std::size_t max_body_bytes = 16 * 1024 * 1024;      // a command's arguments
  std::size_t max_socket_queue = 64 * 1024 * 1024;    // bytes waiting for one page
  std::chrono::milliseconds read_timeout{60'000};
};

// One request read from bytes as a connection reads it (the same parser,
// header limit and body limit), for tests of what the server hands the
// site: the request, and whether it asks for a WebSocket. nullopt when the
// bytes do not hold a whole request the server would take.
struct ReadRequest {
  HttpRequest request;
  bool upgrade = false;
};
std::optional<ReadRequest> read_request_text(std::string_view bytes, const LoopbackServerLimits& limits = {});

class LoopbackServer {
 public:
  // Listens on 127.0.0.1:port (0: any free port) and starts the threads.
  static std::expected<std::shared_ptr<LoopbackServer>, std::string> start(std::weak_ptr<LoopbackSite> site,
                                                                           std::uint16_t port,
                                                                           LoopbackServerLimits limits = {});
  virtual ~LoopbackServer() = default;
  virtual std::uint16_t port() const = 0;
  // Runs fn on a server thread after delay (unless stopped first).
  virtual void schedule(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // Stops accepting, drops every connection and joins the threads. Any
  // thread but the server's; idempotent.
  virtual void stop() = 0;
};

}  // namespace velkrin::app::shell
