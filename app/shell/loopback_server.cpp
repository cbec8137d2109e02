// The only translation unit of the loopback shell that includes Beast.
#include "app/shell/loopback_server.h"

#include "host/https/beast.h"
#include "platform/thread_name.h"

#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cctype>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

namespace velkrin::app::shell {

namespace {

namespace net = velkrin::host::net;
namespace asio = net::asio;
namespace beast = net::beast;
namespace http = net::http;
namespace websocket = boost::beast::websocket;
using net::error_code;
using net::tcp;

constexpr unsigned kIoThreads = 2;

using BeastRequest = http::request<http::string_body>;

// The request line and headers alone.
template <class Body>
HttpRequest head_of(const http::request<Body>& req) {
  HttpRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  for (const auto& field : req) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  return out;
}

HttpRequest to_plain(const BeastRequest& req) {
  HttpRequest out = head_of(req);
  out.body = req.body();
  return out;
}

// How much of an upload is read from the connection before it goes to the
// sink: large enough for few disk writes, small enough to never matter.
constexpr std::size_t kUploadPiece = 256 * 1024;
// How long and how much a connection that is closing reads and drops.
constexpr std::chrono::seconds kLingerTime{5};
constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;

http::response<http::string_body> to_beast(const HttpResponse& r, unsigned version, bool keep_alive) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  for (const auto& [name, value] : r.headers) res.insert(name, value);
  res.body() = r.body;
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

class WsSession final : public PageSocket, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket socket, std::weak_ptr<LoopbackSite> site, std::string key, std::size_t max_queue)
      : ws_(std::move(socket)), site_(std::move(site)), key_(std::move(key)), max_queue_(max_queue) {}

  void run(BeastRequest request) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(64 * 1024);
    // A media frame goes out as one frame in one write, not in 4 KiB pieces.
    ws_.auto_fragment(false);
    auto req = std::make_shared<BeastRequest>(std::move(request));
    ws_.async_accept(*req, [self = shared_from_this(), req](error_code ec) {
      if (ec) return self->closed();
      if (auto site = self->site_.lock()) site->socket_opened(self->key_, self);
      self->read();
    });
  }

  SocketSend send_text(std::string text) override { return enqueue({std::move(text), nullptr}); }

  SocketSend send_binary(std::shared_ptr<const std::vector<std::uint8_t>> data) override {
    if (!data) return SocketSend::queued;
    return enqueue({{}, std::move(data)});
  }

  void close() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      if (self->ws_.is_open()) self->ws_.async_close(websocket::close_code::normal, [self](error_code) {});
    });
  }

 private:
  // A text message, or a binary one when bytes is set.
  struct Outgoing {
    std::string text;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    std::size_t size() const { return bytes ? bytes->size() : text.size(); }
    asio::const_buffer buffer() const { return bytes ? asio::buffer(*bytes) : asio::buffer(text); }
  };

  SocketSend enqueue(Outgoing out) {
    if (closed_.load()) return SocketSend::closed;
    const std::size_t size = out.size();
    if (queued_.fetch_add(size) + size > max_queue_) {
      queued_.fetch_sub(size);
      return SocketSend::full;
    }
    asio::post(ws_.get_executor(), [self = shared_from_this(), out = std::move(out)]() mutable {
      self->outbox_.push_back(std::move(out));
      if (self->outbox_.size() == 1) self->write_next();
    });
    return SocketSend::queued;
  }

  void write_next() {
    if (closed_.load()) return;
    const auto& out = outbox_.front();
    ws_.binary(out.bytes != nullptr);
    ws_.async_write(out.buffer(), [self = shared_from_this()](error_code ec, std::size_t) {
      self->queued_.fetch_sub(self->outbox_.front().size());
      self->outbox_.pop_front();
      if (ec) return self->closed();
      if (!self->outbox_.empty()) self->write_next();
    });
  }

  // Pages send nothing on their socket but the protocol's own frames; what
  // they do send is read and dropped so that pings and the close handshake
  // go on.
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](error_code ec, std::size_t) {
      self->buffer_.consume(self->buffer_.size());
      if (ec) return self->closed();
      self->read();
    });
  }

  void closed() {
    if (closed_.exchange(true)) return;
    if (auto site = site_.lock()) site->socket_closed(key_, this);
  }

  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::weak_ptr<LoopbackSite> site_;
  std::string key_;
  std::size_t max_queue_;
  std::deque<Outgoing> outbox_;  // strand only
  std::atomic<std::size_t> queued_{0};
  std::atomic<bool> closed_{false};
};

class HttpSession final : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, std::weak_ptr<LoopbackSite> site, const LoopbackServerLimits& limits)
      : stream_(std::move(socket)), site_(std::move(site)), limits_(limits) {
    buffer_.reserve(net::kReadBufferReserve);
  }

  ~HttpSession() {
    if (sink_) sink_->abort();
  }

  // The head first: an upload's body goes to its sink as it comes, every
  // other body is read whole (within max_body_bytes).
  void read() {
    head_.emplace();
    head_->header_limit(static_cast<std::uint32_t>(limits_.max_header_bytes));
    // The head's parser judges no length: the route's own limit does, once
    // the route is known.
    head_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(limits_.read_timeout);
    http::async_read_header(stream_, buffer_, *head_,
                            beast::bind_front_handler(&HttpSession::on_head, shared_from_this()));
  }

 private:
  void on_head(error_code ec, std::size_t) {
    if (ec) return shut();
    auto site = site_.lock();
    if (!site) return shut();
    const auto& head = head_->get();
    if (!websocket::is_upgrade(head)) {
      if (auto upload = site->begin_upload(head_of(head))) {
        if (!*upload) return write(upload->error(), head.version(), false);
        return start_upload(std::move(**upload));
      }
    }
    if (const auto declared = head_->content_length(); declared && *declared > limits_.max_body_bytes) {
      return write({413, {}, {}}, head.version(), false);
    }
    parser_.emplace(std::move(*head_));
    head_.reset();
    parser_->body_limit(limits_.max_body_bytes);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
  }

  void start_upload(UploadStart start) {
    version_ = head_->get().version();
    keep_alive_ = head_->get().keep_alive();
    upload_.emplace(std::move(*head_));
    head_.reset();
    upload_->body_limit(start.max_bytes);
    sink_ = std::move(start.sink);
    // The head was read before the limit was known: a declared length over
    // it is refused here, before any byte of the body.
    if (const auto declared = upload_->content_length(); declared && *declared > start.max_bytes) {
      std::exchange(sink_, nullptr)->abort();
      return write({413, {}, {}}, version_, false);
    }
    piece_.resize(kUploadPiece);
    read_upload();
  }

  void read_upload() {
    auto& body = upload_->get().body();
    body.data = piece_.data();
    body.size = piece_.size();
    stream_.expires_after(limits_.read_timeout);
    http::async_read(stream_, buffer_, *upload_,
                     beast::bind_front_handler(&HttpSession::on_upload, shared_from_this()));
  }

  void on_upload(error_code ec, std::size_t) {
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t got = piece_.size() - upload_->get().body().size;
    if (!ec && got > 0) {
      if (auto taken = sink_->write({piece_.data(), got}); !taken) {
        std::exchange(sink_, nullptr)->abort();
        return write(taken.error(), version_, false);
      }
    }
    if (ec) {
      std::exchange(sink_, nullptr)->abort();
      if (ec == http::error::body_limit) return write({413, {}, {}}, version_, false);
      return shut();
    }
    if (!upload_->is_done()) return read_upload();
    stream_.expires_never();
    std::exchange(sink_, nullptr)->finish([self = shared_from_this(), version = version_,
                                           keep_alive = keep_alive_](HttpResponse r) {
      asio::post(self->stream_.get_executor(),
                 [self, r = std::move(r), version, keep_alive] { self->write(r, version, keep_alive); });
    });
  }

  void on_read(error_code ec, std::size_t) {
    if (ec == http::error::body_limit) return write({413, {}, {}}, 11, false);
    if (ec) return shut();
    stream_.expires_never();
    BeastRequest req = parser_->release();
    auto site = site_.lock();
    if (!site) return shut();
    if (websocket::is_upgrade(req)) {
      auto accepted = site->accept_socket(to_plain(req));
      if (!accepted) return write(accepted.error(), req.version(), false);
      auto ws = std::make_shared<WsSession>(stream_.release_socket(), site_, *accepted, limits_.max_socket_queue);
      ws->run(std::move(req));
      return;
    }
    const unsigned version = req.version();
    const bool keep_alive = req.keep_alive();
    site->handle_request(to_plain(req), [self = shared_from_this(), version, keep_alive](HttpResponse r) {
      asio::post(self->stream_.get_executor(),
                 [self, r = std::move(r), version, keep_alive] { self->write(r, version, keep_alive); });
    });
  }

  void write(const HttpResponse& r, unsigned version, bool keep_alive) {
    auto res = std::make_shared<http::response<http::string_body>>(to_beast(r, version, keep_alive));
    stream_.expires_after(limits_.read_timeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res, keep_alive](error_code ec, std::size_t) {
      if (ec) return self->shut();
      if (!keep_alive) return self->linger();
      self->read();
    });
  }

  // The answer is out; what the client still sends (the rest of a refused
  // upload) is read and dropped for a while, so that closing does not reset
  // the connection before the client has read the answer.
  void linger() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (lingered_ == 0) stream_.expires_after(kLingerTime);
    if (piece_.size() < kUploadPiece) piece_.resize(kUploadPiece);
    stream_.async_read_some(asio::buffer(piece_), [self = shared_from_this()](error_code ec, std::size_t n) {
      self->lingered_ += n;
      if (ec || self->lingered_ > kLingerBytes) return self->shut();
      self->linger();
    });
  }

  void shut() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // An upload in progress: its parser, the piece being filled, its sink.
  std::optional<http::request_parser<http::buffer_body>> upload_;
  std::vector<std::uint8_t> piece_;
  std::shared_ptr<UploadSink> sink_;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  std::size_t lingered_ = 0;
  std::weak_ptr<LoopbackSite> site_;
  LoopbackServerLimits limits_;
};

class Server final : public LoopbackServer, public std::enable_shared_from_this<Server> {
 public:
  Server(std::weak_ptr<LoopbackSite> site, LoopbackServerLimits limits)
      : site_(std::move(site)), limits_(limits), acceptor_(ioc_), work_(asio::make_work_guard(ioc_)) {}

  ~Server() override { stop(); }

  std::expected<void, std::string> listen(std::uint16_t port) {
    error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
    port_ = acceptor_.local_endpoint().port();
    accept();
    for (unsigned i = 0; i < kIoThreads; ++i) {
      threads_.emplace_back([this] {
        platform::set_current_thread_name("velkrin-pages");
        io_thread_ = true;
        ioc_.run();
      });
    }
    return {};
  }

  std::uint16_t port() const override { return port_; }

  void schedule(std::chrono::milliseconds delay, std::function<void()> fn) override {
    auto timer = std::make_shared<asio::steady_timer>(ioc_, delay);
    timer->async_wait([timer, fn = std::move(fn)](error_code ec) {
      if (!ec) fn();
    });
  }

  void stop() override {
    std::lock_guard lock(stop_mu_);
    if (stopped_) return;
    stopped_ = true;
    asio::post(ioc_, [this] {
      error_code ignored;
      acceptor_.close(ignored);
    });
    work_.reset();
    ioc_.stop();
    for (auto& t : threads_) {
      if (io_thread_) t.detach();  // the last owner let go on a server thread
      else if (t.joinable()) t.join();
    }
  }

 private:
  void accept() {
    acceptor_.async_accept(asio::make_strand(ioc_), [this](error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (!ec) {
        // Events and media frames are small writes the page waits for:
        // none may sit in the kernel waiting for an acknowledgement.
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<HttpSession>(std::move(socket), site_, limits_)->read();
      }
      accept();
    });
  }

  std::weak_ptr<LoopbackSite> site_;
  LoopbackServerLimits limits_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  std::mutex stop_mu_;
  bool stopped_ = false;  // guarded by stop_mu_
  static thread_local bool io_thread_;
};

thread_local bool Server::io_thread_ = false;

}  // namespace

std::expected<std::shared_ptr<LoopbackServer>, std::string> LoopbackServer::start(std::weak_ptr<LoopbackSite> site,
                                                                                  std::uint16_t port,
                                                                                  LoopbackServerLimits limits) {
  auto server = std::make_shared<Server>(std::move(site), limits);
  if (auto r = server->listen(port); !r) return std::unexpected(r.error());
  return std::shared_ptr<LoopbackServer>(std::move(server));
}

std::optional<ReadRequest> read_request_text(std::string_view bytes, const LoopbackServerLimits& limits) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
  parser.body_limit(limits.max_body_bytes);
  parser.eager(true);
  while (!parser.is_done()) {
    error_code ec;
    const std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    // The parser was shown every byte there is: wanting more (or taking
    // none) means the bytes end before the request does. It must not be
    // handed the same bytes again as if more had come.
    if (ec || used == 0) return std::nullopt;
  }
  const auto& req = parser.get();
  return ReadRequest{to_plain(req), websocket::is_upgrade(req)};
}

}  // namespace velkrin::app::shell
