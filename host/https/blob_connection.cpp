#include "host/https/blob_connection.h"

#include <openssl/ssl.h>

#include <algorithm>

#include "core/log/log.h"

namespace velkrin::host::detail {

namespace {

constexpr std::size_t kBufferedStep = 256 * 1024;
constexpr std::size_t kDownloadPiece = 256 * 1024;
constexpr std::size_t kScratch = 64 * 1024;
// What a stranger's connection reads with: its header (within the header
// limit) and whatever it sends that is thrown away.
constexpr std::size_t kStrangerScratch = 4 * 1024;
constexpr std::size_t kStrangerReadSlack = 4 * 1024;
constexpr std::chrono::seconds kCloseNotifyTimeout{1};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_http_parse_error(const net::error_code& ec) {
  return ec.category() == net::http::make_error_code(net::http::error::bad_target).category() &&
         ec != net::http::error::end_of_stream && ec != net::http::error::need_buffer &&
         ec != net::http::error::partial_message;
}

// Posts work to the blocking pool and its result back to the connection's thread.
template <typename Work, typename Done>
void on_pool(const std::shared_ptr<BlobConnection>& self, net::asio::io_context& pool, net::asio::any_io_executor home,
             Work work, Done done) {
  net::asio::post(pool, [self, home, work = std::move(work), done = std::move(done)]() mutable {
    auto result = work();
    net::asio::post(home,
                    [self, done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); });
  });
}

}  // namespace

// ---- shared core ----

std::optional<std::uint64_t> ServerCore::admit(const std::string& address) {
  std::vector<std::shared_ptr<BlobConnection>> giving_way;
  std::optional<std::uint64_t> id;
  {
    std::lock_guard lock(mutex_);
    if (!rate_.allow(address, std::chrono::steady_clock::now())) return std::nullopt;
    auto make_room = [&](std::optional<std::uint64_t> victim) {
      if (!victim) return false;
      auto it = connections_.find(*victim);
      if (it == connections_.end()) return unproven_.remove(*victim);
      if (auto c = it->second.connection.lock()) giving_way.push_back(std::move(c));
      forget(it);
      return true;
    };
    auto count_of = [&](const std::string& a) {
      auto it = per_address_.find(a);
      return it == per_address_.end() ? std::size_t{0} : it->second;
    };
    // Unproven newcomers first make room among their own kind (a phone's
    // address among its own reserved places)...
    const bool reserved = is_phone_address(address);
    const AdmissionLimits unproven{.max_unproven = limits.max_unproven,
                                   .max_unproven_per_address = limits.max_unproven_per_address,
                                   .max_reserved = limits.max_reserved};
    while (auto victim = first_to_give_way(unproven_, address, unproven, reserved)) make_room(victim);
    // ...then within the limits on every connection, where only a stranger's
    // connection ever gives way to another address.
    bool room = true;
    if (count_of(address) >= limits.max_connections_per_address) room = make_room(unproven_.oldest_of(address));
    if (room && connections_.size() >= limits.max_connections) room = make_room(unproven_.oldest_of_largest(false));
    if (room) {
      id = next_id_++;
      connections_.emplace(*id, Entry{{}, address});
      ++per_address_[address];
      unproven_.add(*id, address, reserved);
    }
  }
  // Outside the lock: closing posts to each one's thread.
  for (auto& c : giving_way) c->force_close();
  return id;
}

void ServerCore::forget(std::map<std::uint64_t, Entry>::iterator it) {
  auto a = per_address_.find(it->second.address);
  if (a != per_address_.end() && --a->second == 0) per_address_.erase(a);
  unproven_.remove(it->first);
  connections_.erase(it);
}

void ServerCore::track(std::uint64_t id, const std::shared_ptr<BlobConnection>& c) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id);
  if (it != connections_.end()) it->second.connection = c;
}

void ServerCore::set_proven(std::uint64_t id, bool proven) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  if (proven) {
    unproven_.remove(id);
    if (phone_addresses) phone_addresses->note(it->second.address);
  } else if (!unproven_.contains(id)) {
    // Its age is still its accept's.
    unproven_.add(id, it->second.address, is_phone_address(it->second.address));
  }
}

void ServerCore::release(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = connections_.find(id);
  if (it != connections_.end()) forget(it);
}

std::size_t ServerCore::count() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

std::list<std::weak_ptr<BlobConnection>> ServerCore::snapshot() const {
  std::lock_guard lock(mutex_);
  std::list<std::weak_ptr<BlobConnection>> out;
  for (const auto& [id, e] : connections_) out.push_back(e.connection);
  return out;
}

// ---- connection ----

BlobConnection::BlobConnection(net::tcp::socket socket, std::shared_ptr<ServerCore> core, std::string address,
                               std::uint64_t id)
    : core_(std::move(core)),
      address_(std::move(address)),
      id_(id),
      origin_{accepts_dev_token(core_->development, address_)},
      stream_(std::move(socket), core_->tls),
      timer_(stream_.get_executor()),
      buffer_(core_->limits.max_header_bytes + kStrangerReadSlack) {}

BlobConnection::~BlobConnection() { core_->release(id_); }

void BlobConnection::start() {
  auto self = shared_from_this();
  net::asio::dispatch(stream_.get_executor(), [self] {
    self->arm(self->core_->limits.handshake_timeout);
    self->stream_.async_handshake(net::ssl::stream_base::server, [self](net::error_code ec) {
      self->disarm();
      if (ec || self->closed_) return self->close_now();
      self->read_request();
    });
  });
}

void BlobConnection::close_if_idle() {
  auto self = shared_from_this();
  net::asio::post(stream_.get_executor(), [self] {
    if (!self->in_request_) self->close_now();
  });
}

void BlobConnection::force_close() {
  auto self = shared_from_this();
  net::asio::post(stream_.get_executor(), [self] { self->close_now(); });
}

std::size_t BlobConnection::scratch_size() const { return authorized_once_ ? kScratch : kStrangerScratch; }

// ---- time-outs ----
// One timer per connection. When the deadline passes it cancels the socket's
// pending operation; the operation's handler sees the error with timed_out_
// set. Arming and disarming only move the deadline: the wait under way is
// left to run and, when it ends before the deadline, waits again for the rest.
// A body read record by record would otherwise reset the system's timer and
// post a cancelled wait for every record (a third of an upload's time).

namespace {
constexpr auto kCancelAgain = std::chrono::milliseconds(20);
}  // namespace

void BlobConnection::arm(Clock::duration d) {
  timed_out_ = false;
  armed_ = true;
  deadline_ = Clock::now() + d;
  if (!waiting_ || wait_until_ > deadline_) wait_for_deadline();
}

void BlobConnection::disarm() { armed_ = false; }

void BlobConnection::wait_for_deadline() {
  // Moving the expiry of a wait under way cancels it; its handler sees
  // operation_aborted and leaves the new wait alone.
  waiting_ = true;
  wait_until_ = deadline_;
  timer_.expires_at(wait_until_);
  timer_.async_wait([self = shared_from_this(), until = wait_until_](net::error_code ec) {
    if (ec || until != self->wait_until_) return;
    self->waiting_ = false;
    if (!self->armed_ || self->closed_) return;
    if (Clock::now() < self->deadline_) return self->wait_for_deadline();
    self->timed_out_ = true;
    net::error_code ignored;
    self->stream_.next_layer().cancel(ignored);
    // A composed operation (a header read is many socket reads) may be
    // between two of its reads just now, with nothing to cancel: until its
    // handler disarms the timer, cancel again a moment later.
    self->deadline_ = Clock::now() + kCancelAgain;
    self->wait_for_deadline();
  });
}

BlobConnection::Clock::duration BlobConnection::until(Clock::time_point deadline, Clock::duration cap) const {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return Clock::duration::zero();
  return std::min(left, cap);
}

// ---- requests ----

void BlobConnection::read_request() {
  in_request_ = false;
  if (closed_) return;
  if (core_->stopping) return close_now();
  parser_.emplace();
  parser_->header_limit(core_->limits.max_header_bytes);
  net::unlimited_body(*parser_);
  request_ = {};
  principal_.reset();
  declared_.reset();
  continue_flag_ = continue_sent_ = false;
  keep_alive_ = false;
  is_head_ = false;
  body_read_ = 0;
  keep_body_ = true;
  drain_reply_.reset();
  // Between requests a connection that was never authorized may give way.
  core_->set_proven(id_, authorized_once_);
  if (authorized_once_) {
    arm(core_->limits.header_timeout);
  } else {
    // A stranger's whole request is bounded, and its header no later than
    // anyone's.
    stranger_deadline_ = Clock::now() + core_->limits.stranger_timeout;
    arm(std::min<Clock::duration>(core_->limits.stranger_timeout, core_->limits.header_timeout));
  }
  net::http::async_read_header(stream_, buffer_, *parser_,
                               [self = shared_from_this()](net::error_code ec, std::size_t) { self->on_header(ec); });
}

void BlobConnection::on_header(net::error_code ec) {
  disarm();
  if (closed_) return;
  if (ec) {
    if (timed_out_ || !is_http_parse_error(ec)) return close_now();
    in_request_ = true;
    const std::uint16_t status = ec == net::http::error::header_limit ? 431 : 400;
    return send_reply(blob::bare_reply(status), true);
  }
  in_request_ = true;
  auto& msg = parser_->get();
  request_.method = std::string(msg.method_string());
  const std::string_view target(msg.target().data(), msg.target().size());
  const auto question = target.find('?');
  request_.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request_.query = blob::parse_query(target.substr(question + 1));
  for (const auto& field : msg) {
    const std::string_view value(field.value().data(), field.value().size());
    if (!blob::is_passable_header_value(value)) continue;
    request_.headers.push_back({lower(std::string_view(field.name_string().data(), field.name_string().size())),
                                std::string(value)});
  }
  if (auto cl = blob::find_header(request_.headers, "content-length")) declared_ = blob::parse_declared_length(*cl);
  if (auto ex = blob::find_header(request_.headers, "expect")) continue_flag_ = blob::expects_continue(*ex);
  keep_alive_ = msg.keep_alive();
  is_head_ = request_.method == "HEAD";
  serve_request();
}

void BlobConnection::serve_request() {
  const bool greeting = request_.method == "GET" && request_.path == "/v1/hello";
  if (!greeting) {
    principal_ = core_->router->authorize(request_.headers, origin_);
    if (principal_) {
      // Only a checked token earns a place beyond the strangers' limits,
      // and the buffers and time an upload needs.
      authorized_once_ = true;
      core_->set_proven(id_, true);
      buffer_.max_size(std::numeric_limits<std::size_t>::max());
    }
    if (!principal_) {
      auto reply = blob::error_reply(401, "unauthorized");
      reply.headers.push_back({"WWW-Authenticate", "Velkrin"});
      reply.close = declared_ && *declared_ != 0;
      return reply_after_drain(std::move(reply), false);
    }
  }
  // The large read buffer only for a request that was let in: a stranger's
  // connection costs little while it waits.
  if (principal_) buffer_.reserve(net::kReadBufferReserve);
  const bool put = request_.method == "PUT";
  body_limit_ = put ? blob::kPutBodyLimit : blob::kOtherBodyLimit;
  if (principal_ && declared_ && *declared_ > body_limit_) {
    auto reply = blob::error_reply(413, put ? "chunk too large" : "too large");
    reply.close = true;
    return reply_after_drain(std::move(reply), true);
  }
  if (put && blob::blob_id_from_path(request_.path)) return begin_upload();
  // No handler reads the body of a PUT, nor the greeting's a stranger may
  // send: count it against the limit, keep none of it.
  keep_body_ = !put && principal_;
  body_deadline_ = bounded(Clock::now() + core_->limits.buffered_body_timeout);
  with_continue(&BlobConnection::read_buffered);
}

// Sends "100 Continue" once when the client waits for it, then goes on.
void BlobConnection::with_continue(void (BlobConnection::*next)()) {
  if (!continue_flag_ || continue_sent_ || body_done()) return (this->*next)();
  continue_sent_ = true;
  continue_message_.emplace(net::continue_response());
  arm(core_->limits.write_timeout);
  net::http::async_write(stream_, *continue_message_,
                         [self = shared_from_this(), next](net::error_code ec, std::size_t) {
                           self->disarm();
                           if (self->closed_) return;
                           if (ec) {
                             if (self->upload_) BlobServer::drop_upload(*self->upload_);
                             return self->close_now();
                           }
                           ((*self).*next)();
                         });
}

// ---- buffered requests ----

void BlobConnection::read_buffered() {
  if (body_done()) return run_handler();
  const std::uint64_t cap = body_limit_ + 1;  // one more byte tells "too long"
  std::size_t room = 0;
  std::uint8_t* at = nullptr;
  if (keep_body_) {
    room = static_cast<std::size_t>(std::min<std::uint64_t>(kBufferedStep, cap - body_read_));
    request_.body.resize(static_cast<std::size_t>(body_read_) + room);
    at = request_.body.data() + body_read_;
  } else {
    scratch_.resize(scratch_size());
    room = static_cast<std::size_t>(std::min<std::uint64_t>(scratch_.size(), cap - body_read_));
    at = scratch_.data();
  }
  auto& body = parser_->get().body();
  body.data = at;
  body.size = room;
  body.more = true;
  arm(until(body_deadline_, core_->router->body_idle_timeout()));
  net::http::async_read_some(stream_, buffer_, *parser_,
                             [self = shared_from_this(), room](net::error_code ec, std::size_t) {
                               self->on_buffered(ec, room);
                             });
}

void BlobConnection::on_buffered(net::error_code ec, std::size_t room) {
  disarm();
  if (closed_) return;
  if (ec == net::http::error::need_buffer) ec = {};
  body_read_ += room - parser_->get().body().size;
  if (ec || body_read_ > body_limit_) return send_reply(blob::bare_reply(413), true);
  if (!body_done()) return read_buffered();
  if (keep_body_) request_.body.resize(static_cast<std::size_t>(body_read_));
  run_handler();
}

void BlobConnection::run_handler() {
  auto router = core_->router;
  on_pool(
      shared_from_this(), core_->pool, stream_.get_executor(),
      [router, request = std::move(request_), principal = principal_]() {
        try {
          return router->run_handler(request, principal);
        } catch (...) {
          return blob::HandlerResult{blob::bare_reply(500), std::nullopt};
        }
      },
      [self = shared_from_this()](blob::HandlerResult r) { self->on_handler(std::move(r)); });
}

void BlobConnection::on_handler(blob::HandlerResult result) {
  if (closed_) return;
  if (result.notice) core_->router->send_notice(std::move(*result.notice));
  auto& reply = result.response;
  if (const auto* range = std::get_if<blob::FileRange>(&reply.body); range && !reply.head_only && !is_head_) {
    auto reader = core_->router->store().open_range(range->key, range->offset, range->len);
    if (!reader) return send_reply(blob::bare_reply(500), false);
    return start_download(std::move(reply), std::move(*reader));
  }
  send_reply(std::move(reply), false);
}

// ---- streamed uploads ----

void BlobConnection::begin_upload() {
  auto router = core_->router;
  on_pool(
      shared_from_this(), core_->pool, stream_.get_executor(),
      [router, path = request_.path, query = request_.query, headers = request_.headers, principal = principal_]()
          -> std::variant<UploadContext, blob::BlobResponse> {
        try {
          return router->begin_upload(path, query, headers, principal);
        } catch (...) {
          return blob::bare_reply(500);
        }
      },
      [self = shared_from_this()](std::variant<UploadContext, blob::BlobResponse> r) { self->on_begin(std::move(r)); });
}

void BlobConnection::on_begin(std::variant<UploadContext, blob::BlobResponse> begun) {
  if (auto* reply = std::get_if<blob::BlobResponse>(&begun)) {
    if (closed_) return;
    return reply_after_drain(std::move(*reply), true);
  }
  upload_.emplace(std::move(std::get<UploadContext>(begun)));
  if (closed_) {
    upload_.reset();  // the client went away: roll back
    return;
  }
  tracker_.emplace(core_->router->make_tracker(*upload_, declared_));
  pending_.resize(kUploadPiece);
  in_store_.resize(kUploadPiece);
  filled_ = 0;
  reading_ = writing_ = false;
  refusal_.reset();
  read_failure_.reset();
  appended_ = 0;
  body_deadline_ = Clock::now() + core_->limits.upload_body_timeout;
  with_continue(&BlobConnection::read_upload);
}

// The body is read into one 1 MiB buffer while the previous full buffer is
// appended on the pool: at most one piece of an upload is in the store's
// hands at a time, and the network and the disk work side by side.
void BlobConnection::read_upload() {
  if (body_done() || reading_ || filled_ == pending_.size()) return advance_upload();
  const std::size_t room = pending_.size() - filled_;
  auto& body = parser_->get().body();
  body.data = pending_.data() + filled_;
  body.size = room;
  body.more = true;
  reading_ = true;
  arm(until(body_deadline_, core_->router->body_idle_timeout()));
  net::http::async_read_some(stream_, buffer_, *parser_,
                             [self = shared_from_this(), room](net::error_code ec, std::size_t) {
                               self->on_upload_read(ec, room);
                             });
}

void BlobConnection::on_upload_read(net::error_code ec, std::size_t room) {
  disarm();
  reading_ = false;
  if (closed_) {
    if (!writing_) upload_.reset();  // else the piece's return does it
    return;
  }
  if (ec == net::http::error::need_buffer) ec = {};
  const std::size_t got = room - parser_->get().body().size;
  filled_ += got;
  body_read_ += got;
  std::optional<blob::BlobResponse> failure;
  bool drain = false;
  if (refusal_) {
    // The store refused a piece while this read was under way.
    failure = std::move(*refusal_);
    refusal_.reset();
    drain = !ec;
  } else if (ec) {
    if (timed_out_) {
      failure = blob::error_reply(408, "body idle timeout");
      failure->close = true;
    } else {
      failure = blob::bare_reply(400);
    }
  }
  if (failure) {
    if (writing_) {
      read_failure_ = std::move(failure);  // sent once the piece is back
      return;
    }
    return fail_upload(std::move(*failure), drain);
  }
  advance_upload();
}

// Starts the next append when one is due and the pool is free, reads on
// while there is room, finishes when the body is read and stored.
void BlobConnection::advance_upload() {
  const bool done = body_done();
  if (!writing_ && (filled_ >= kUploadPiece || (done && filled_ > 0))) write_piece();
  if (done) {
    if (!writing_ && !reading_ && filled_ == 0) finish_upload();
    return;
  }
  if (!reading_ && filled_ < pending_.size()) read_upload();
}

void BlobConnection::write_piece() {
  std::swap(pending_, in_store_);
  const std::size_t len = filled_;
  filled_ = 0;
  writing_ = true;
  auto router = core_->router;
  UploadContext* ctx = &*upload_;
  UploadTracker* tracker = &*tracker_;
  const std::uint64_t before = appended_;
  on_pool(
      shared_from_this(), core_->pool, stream_.get_executor(),
      [router, ctx, tracker, piece = ByteView(in_store_).first(len), before]() -> std::optional<blob::BlobResponse> {
        try {
          auto refusal = router->write_upload_chunk(*ctx, piece);
          if (!refusal) tracker->after_append(before + piece.size());
          return refusal;
        } catch (...) {
          return blob::bare_reply(500);
        }
      },
      [self = shared_from_this(), len](std::optional<blob::BlobResponse> refusal) {
        if (!refusal) self->appended_ += len;
        self->on_piece(std::move(refusal));
      });
}

void BlobConnection::on_piece(std::optional<blob::BlobResponse> refusal) {
  writing_ = false;
  if (closed_) {
    if (!reading_) upload_.reset();  // else the read's return does it
    return;
  }
  if (read_failure_) {
    // The body already failed (408 or a broken body): that reply goes out,
    // directly, whatever the store said about the last piece.
    auto failure = std::move(*read_failure_);
    read_failure_.reset();
    return fail_upload(std::move(failure), false);
  }
  if (refusal) {
    if (reading_) {
      refusal_ = std::move(refusal);  // answered when the read comes back
      return;
    }
    return fail_upload(std::move(*refusal), true);
  }
  advance_upload();
}

void BlobConnection::finish_upload() {
  auto router = core_->router;
  UploadContext* ctx = &*upload_;
  on_pool(
      shared_from_this(), core_->pool, stream_.get_executor(),
      [router, ctx]() {
        try {
          return router->finish_upload(*ctx);
        } catch (...) {
          BlobServer::drop_upload(*ctx);
          return blob::HandlerResult{blob::bare_reply(500), std::nullopt};
        }
      },
      [self = shared_from_this()](blob::HandlerResult r) {
        self->upload_.reset();
        if (r.notice) self->core_->router->send_notice(std::move(*r.notice));
        self->tracker_->end(r.response.status, self->appended_);
        self->tracker_.reset();
        if (self->closed_) return;
        self->send_reply(std::move(r.response), false);
      });
}

// An upload that ends before its body was stored: the writer goes first
// (rolling the blob back), then the reply.
void BlobConnection::fail_upload(blob::BlobResponse reply, bool drain) {
  auto router = core_->router;
  const std::uint16_t status = reply.status;
  on_pool(
      shared_from_this(), core_->pool, stream_.get_executor(),
      [ctx = std::move(*upload_)]() mutable {
        BlobServer::drop_upload(ctx);
        return true;
      },
      [self = shared_from_this(), reply = std::move(reply), drain, status](bool) mutable {
        self->upload_.reset();
        self->tracker_->end(status, self->appended_);
        self->tracker_.reset();
        if (self->closed_) return;
        if (drain) return self->reply_after_drain(std::move(reply), true);
        self->send_reply(std::move(reply), true);
      });
}

// ---- early replies ----

void BlobConnection::reply_after_drain(blob::BlobResponse reply, bool not_401) {
  plan_ = plan_reply_after_drain(reply, declared_, body_read_, body_done(), not_401, continue_flag_ && !continue_sent_);
  switch (plan_.kind) {
    case DrainPlan::Kind::send:
      return send_reply(std::move(reply), !body_done());
    case DrainPlan::Kind::close_now:
      return send_reply(std::move(reply), true);
    case DrainPlan::Kind::drain:
      break;
  }
  drain_reply_.emplace(std::move(reply));
  drained_ = 0;
  drain_deadline_ = bounded(Clock::now() + plan_.timeout);
  scratch_.resize(scratch_size());
  drain_some();
}

void BlobConnection::drain_some() {
  if (body_done()) return send_reply(std::move(*drain_reply_), !plan_.keep_if_clean);
  // One byte past the limit is enough to know the body is longer.
  const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(scratch_.size(), plan_.limit - drained_ + 1));
  auto& body = parser_->get().body();
  body.data = scratch_.data();
  body.size = room;
  body.more = true;
  arm(until(drain_deadline_, plan_.timeout));
  net::http::async_read_some(stream_, buffer_, *parser_,
                             [self = shared_from_this(), room](net::error_code ec, std::size_t) {
                               self->on_drain(ec, room);
                             });
}

void BlobConnection::on_drain(net::error_code ec, std::size_t room) {
  disarm();
  if (closed_) return;
  if (ec == net::http::error::need_buffer) ec = {};
  drained_ += room - parser_->get().body().size;
  if (ec || drained_ > plan_.limit) return send_reply(std::move(*drain_reply_), true);
  drain_some();
}

// ---- writing replies ----

namespace {

void fill_head(net::http::response<net::http::buffer_body>& res, const HttpReplyHead& head) {
  res.version(11);
  res.result(head.status);
  for (const auto& h : head.headers) res.insert(h.name, h.value);
}

}  // namespace

void BlobConnection::send_reply(blob::BlobResponse reply, bool force_close) {
  if (closed_) return;
  // A reply must never leave unread body bytes on a connection that stays.
  const bool close = force_close || !keep_alive_ || !body_done() || core_->stopping;
  const auto head = reply_head(reply, close);
  close_after_reply_ = head.close;
  response_.emplace();
  fill_head(*response_, head);
  auto& body = response_->body();
  body.more = false;
  if (auto* bytes = std::get_if<Bytes>(&reply.body); bytes && !reply.head_only && !is_head_ && !bytes->empty()) {
    reply_bytes_ = std::move(*bytes);
    body.data = reply_bytes_.data();
    body.size = reply_bytes_.size();
  } else {
    body.data = nullptr;
    body.size = 0;
  }
  arm(core_->limits.write_timeout);
  net::http::async_write(stream_, *response_, [self = shared_from_this()](net::error_code ec, std::size_t) {
    self->disarm();
    self->after_reply(ec);
  });
}

void BlobConnection::after_reply(net::error_code ec) {
  response_.reset();
  serializer_.reset();
  reader_.reset();
  reply_bytes_.clear();
  if (closed_) return;
  if (ec) return close_now();
  if (close_after_reply_) return close_gracefully();
  read_request();
}

// ---- downloads ----

void BlobConnection::start_download(blob::BlobResponse reply, std::unique_ptr<blob::BlobReader> reader) {
  const bool close = !keep_alive_ || !body_done() || core_->stopping;
  const auto head = reply_head(reply, close);
  close_after_reply_ = head.close;
  download_left_ = head.content_length;
  reader_ = std::move(reader);
  response_.emplace();
  fill_head(*response_, head);
  response_->body().data = nullptr;
  response_->body().size = 0;
  response_->body().more = true;
  serializer_.emplace(*response_);
  for (auto& p : pieces_) p.resize(kDownloadPiece);
  ready_.reset();
  piece_reading_ = piece_writing_ = false;
  arm(core_->limits.write_timeout);
  net::http::async_write_header(stream_, *serializer_, [self = shared_from_this()](net::error_code ec, std::size_t) {
    self->disarm();
    if (self->closed_) return;
    if (ec) return self->close_now();
    self->read_piece(0);
  });
}

void BlobConnection::read_piece(int index) {
  piece_reading_ = true;
  blob::BlobReader* reader = reader_.get();
  MutableByteView into(pieces_[static_cast<std::size_t>(index)]);
  on_pool(
      shared_from_this(), core_->pool, stream_.get_executor(),
      [reader, into]() -> std::expected<std::size_t, wire::ProtocolError> {
        try {
          return reader->read(into);
        } catch (...) {
          return std::unexpected(wire::error_new(wire::ErrorCode::Internal, "read"));
        }
      },
      [self = shared_from_this(), index](std::expected<std::size_t, wire::ProtocolError> n) {
        self->piece_reading_ = false;
        if (self->closed_) return;
        self->ready_ = ReadyPiece{index, std::move(n)};
        if (!self->piece_writing_) self->pump_download();
      });
}

void BlobConnection::pump_download() {
  if (!ready_) return;
  const ReadyPiece piece = std::move(*ready_);
  ready_.reset();
  if (!piece.size) {
    // The reply breaks off: the client sees a short body and a closed
    // connection, never a wrong byte.
    log::debug("blob download read failed", {{"error", piece.size.error().display()}});
    return close_now();
  }
  auto& body = response_->body();
  if (*piece.size == 0) {
    // A blob cut shorter meanwhile (a rolled-back upload) cannot fill the
    // promised length: break off rather than let the client read the next
    // reply as body bytes.
    if (download_left_ != 0) return close_now();
    body.data = nullptr;
    body.size = 0;
    body.more = false;
  } else {
    body.data = pieces_[static_cast<std::size_t>(piece.index)].data();
    body.size = *piece.size;
    download_left_ -= std::min<std::uint64_t>(download_left_, *piece.size);
    body.more = true;
    read_piece(1 - piece.index);
  }
  piece_writing_ = true;
  arm(core_->limits.write_timeout);
  net::http::async_write(stream_, *serializer_, [self = shared_from_this()](net::error_code ec, std::size_t) {
    self->on_piece_written(ec);
  });
}

void BlobConnection::on_piece_written(net::error_code ec) {
  disarm();
  piece_writing_ = false;
  if (closed_) return;
  if (ec == net::http::error::need_buffer) ec = {};
  if (ec) return close_now();
  if (serializer_->is_done()) return after_reply({});
  pump_download();
}

// ---- closing ----

void BlobConnection::close_gracefully() {
  if (closed_ || closing_) return;
  closing_ = true;
  // Send our close_notify without waiting for the client's.
  SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
  arm(kCloseNotifyTimeout);
  stream_.async_shutdown([self = shared_from_this()](net::error_code) {
    self->disarm();
    self->linger();
  });
}

// Reads and drops what the client still sends, so that closing does not
// reset the connection under the reply it has not read yet.
void BlobConnection::linger() {
  if (closed_) return;
  net::error_code ignored;
  stream_.next_layer().shutdown(net::tcp::socket::shutdown_send, ignored);
  scratch_.resize(scratch_size());
  arm(core_->limits.linger_timeout);
  auto self = shared_from_this();
  struct Reader {
    std::shared_ptr<BlobConnection> self;
    void operator()(net::error_code ec, std::size_t) {
      if (ec || self->closed_) return self->close_now();
      self->stream_.next_layer().async_read_some(net::asio::buffer(self->scratch_), std::move(*this));
    }
  };
  stream_.next_layer().async_read_some(net::asio::buffer(scratch_), Reader{self});
}

void BlobConnection::close_now() {
  if (closed_) return;
  closed_ = true;
  disarm();
  timer_.cancel();  // the wait holds the connection: let it go now
  net::error_code ignored;
  stream_.next_layer().shutdown(net::tcp::socket::shutdown_both, ignored);
  stream_.next_layer().close(ignored);
  // An upload's writer is left to the step that holds it: a blocking step in
  // flight may use it, and every step that comes back sees closed_ and drops
  // it (at the latest the connection's end does, rolling the blob back).
}

}  // namespace velkrin::host::detail
