#pragma once
// One TLS connection of the HTTPS server and what the connections share.
// Internal to host/https: it carries Beast types (beast.h).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "host/admission/admission.h"
#include "host/https/beast.h"
#include "host/https/blob_pipeline.h"
#include "host/https/https_server.h"

namespace velkrin::host::detail {

class BlobConnection;

// Shared by the server and every connection; outlives them all.
struct ServerCore {
  ServerCore(net::ssl::context tls_context, net::asio::io_context& blocking_pool, std::shared_ptr<BlobServer> r,
             HttpsLimits l, bool dev, std::shared_ptr<PhoneAddresses> phones = nullptr)
      : tls(std::move(tls_context)),
        pool(blocking_pool),
        router(std::move(r)),
        limits(l),
        development(dev),
        phone_addresses(std::move(phones)) {}

  net::ssl::context tls;
  net::asio::io_context& pool;  // the blocking pool
  std::shared_ptr<BlobServer> router;
  HttpsLimits limits;
  bool development;  // HttpsServerConfig::development
  const std::shared_ptr<PhoneAddresses> phone_addresses;  // may be null
  std::atomic<bool> stopping{false};

  // Admits a connection from address within the limits and gives its id;
  // nullopt refuses it: its address opens connections too fast, or it is at a
  // limit that no unproven connection can make room under. Room is made by
  // closing the oldest unproven connection (of the address, then overall).
  // The acceptor's thread only.
  std::optional<std::uint64_t> admit(const std::string& address);
  void track(std::uint64_t id, const std::shared_ptr<BlobConnection>& c);
  // Proven: a request of the connection showed a valid token (its address
  // is then a phone's). Any thread.
  void set_proven(std::uint64_t id, bool proven);
  void release(std::uint64_t id);
  std::size_t count() const;
  // Live connections, for shutdown.
  std::list<std::weak_ptr<BlobConnection>> snapshot() const;

 private:
  struct Entry {
    std::weak_ptr<BlobConnection> connection;
    std::string address;
  };
  void forget(std::map<std::uint64_t, Entry>::iterator it);  // mutex_ held
  bool is_phone_address(const std::string& address) const {
    return phone_addresses && phone_addresses->contains(address);
  }

  mutable std::mutex mutex_;
  std::uint64_t next_id_ = 0;                                 // guarded by mutex_
  std::unordered_map<std::string, std::size_t> per_address_;  // guarded by mutex_
  std::map<std::uint64_t, Entry> connections_;                // guarded by mutex_
  UnprovenSet unproven_;                                      // guarded by mutex_
  ConnectionRate rate_{limits.new_per_second_per_address, limits.new_burst_per_address};  // guarded by mutex_
};

// serve_blob_request for every request of one connection. All of its work
// runs on the connection's network thread or, for blocking steps, on the pool with
// the result posted back to that thread.
class BlobConnection : public std::enable_shared_from_this<BlobConnection> {
 public:
  BlobConnection(net::tcp::socket socket, std::shared_ptr<ServerCore> core, std::string address, std::uint64_t id);
  ~BlobConnection();
  BlobConnection(const BlobConnection&) = delete;
  BlobConnection& operator=(const BlobConnection&) = delete;

  void start();
  // Shutdown: a connection waiting for its next request closes now. Any thread.
  void close_if_idle();
  // Shutdown after the grace period. Any thread.
  void force_close();

 private:
  using Parser = net::http::request_parser<net::http::buffer_body>;
  using Response = net::http::response<net::http::buffer_body>;
  using Serializer = net::http::response_serializer<net::http::buffer_body>;
  using Clock = std::chrono::steady_clock;

  void arm(Clock::duration d);
  void disarm();
  void wait_for_deadline();
  Clock::duration until(Clock::time_point deadline, Clock::duration cap) const;

  void read_request();
  void on_header(net::error_code ec);
  void serve_request();
  void with_continue(void (BlobConnection::*next)());

  void read_buffered();
  void on_buffered(net::error_code ec, std::size_t room);
  void run_handler();
  void on_handler(blob::HandlerResult result);

  void begin_upload();
  void on_begin(std::variant<UploadContext, blob::BlobResponse> begun);
  void read_upload();
  void on_upload_read(net::error_code ec, std::size_t room);
  void advance_upload();
  void write_piece();
  void on_piece(std::optional<blob::BlobResponse> refusal);
  void finish_upload();
  void fail_upload(blob::BlobResponse reply, bool drain);

  void reply_after_drain(blob::BlobResponse reply, bool not_401);
  void drain_some();
  void on_drain(net::error_code ec, std::size_t room);

  void send_reply(blob::BlobResponse reply, bool force_close);
  void after_reply(net::error_code ec);

  void start_download(blob::BlobResponse reply, std::unique_ptr<blob::BlobReader> reader);
  void read_piece(int index);
  void pump_download();
  void on_piece_written(net::error_code ec);

  void close_gracefully();
  void linger();
  void close_now();
  bool body_done() const { return parser_ && parser_->is_done(); }
  // A stranger's request: its deadline bounds every read of it.
  Clock::time_point bounded(Clock::time_point deadline) const {
    return authorized_once_ ? deadline : std::min(deadline, stranger_deadline_);
  }
  std::size_t scratch_size() const;

  std::shared_ptr<ServerCore> core_;
  std::string address_;
  std::uint64_t id_;
  bool authorized_once_ = false;
  Clock::time_point stranger_deadline_{};  // while !authorized_once_
  RequestOrigin origin_;  // the same for every request of the connection
  net::ssl::stream<net::tcp::socket> stream_;
  net::asio::steady_timer timer_;
  bool armed_ = false;
  bool waiting_ = false;          // a wait on timer_ is under way, until wait_until_
  Clock::time_point deadline_{};  // while armed_
  Clock::time_point wait_until_{};
  bool timed_out_ = false;
  bool in_request_ = false;
  bool closing_ = false;
  bool closed_ = false;
  net::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;

  // The request being served.
  blob::BlobRequest request_;
  std::optional<std::string> principal_;
  std::optional<std::uint64_t> declared_;
  bool continue_flag_ = false;
  bool continue_sent_ = false;
  bool keep_alive_ = false;
  bool is_head_ = false;
  std::uint64_t body_read_ = 0;
  std::uint64_t body_limit_ = 0;
  bool keep_body_ = true;
  Clock::time_point body_deadline_{};
  std::optional<net::http::response<net::http::empty_body>> continue_message_;

  // A streamed upload.
  std::optional<UploadContext> upload_;
  std::optional<UploadTracker> tracker_;
  Bytes pending_;   // being filled from the network
  Bytes in_store_;  // the piece being appended
  std::size_t filled_ = 0;
  std::uint64_t appended_ = 0;
  bool reading_ = false;  // a body read is under way
  bool writing_ = false;  // a piece is on the pool
  std::optional<blob::BlobResponse> refusal_;       // the store refused while a read was under way
  std::optional<blob::BlobResponse> read_failure_;  // the body failed while a piece was on the pool

  // An early reply waiting for the body to be drained.
  std::optional<blob::BlobResponse> drain_reply_;
  DrainPlan plan_;
  std::uint64_t drained_ = 0;
  Clock::time_point drain_deadline_{};
  Bytes scratch_;

  // The reply being written.
  std::optional<Response> response_;
  std::optional<Serializer> serializer_;
  Bytes reply_bytes_;
  bool close_after_reply_ = false;

  // A download: two buffers, one being written while the other is read.
  std::unique_ptr<blob::BlobReader> reader_;
  std::uint64_t download_left_ = 0;  // bytes promised and not yet handed over
  std::array<Bytes, 2> pieces_;
  struct ReadyPiece {
    int index = 0;
    std::expected<std::size_t, wire::ProtocolError> size;
  };
  std::optional<ReadyPiece> ready_;
  bool piece_reading_ = false;
  bool piece_writing_ = false;
};

}  // namespace velkrin::host::detail
