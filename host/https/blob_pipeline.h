#pragma once
// The blob request pipeline without its network side: the shared server
// state, the authorizer call, the blocking steps of a streamed upload, upload
// progress, and the decisions about how an early reply leaves a connection.
// The HTTPS connection code (https_server.cpp) drives these; everything here
// is plain C++ and can be tested without sockets.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/blob/blob_routes.h"
#include "core/blob/blob_store.h"
#include "core/blob/http_fields.h"
#include "core/crypto/hash.h"
#include "core/identity/clock.h"

namespace velkrin::host {

// One streamed PUT as the host's progress callback sees it.
struct UploadProgress {
  std::optional<std::uint64_t> total;  // start + declared length, when declared
  std::string id;
  std::optional<std::string> principal;
  std::chrono::nanoseconds elapsed{0};  // since the first append; 0 before it
  std::uint64_t start = 0;              // the blob's length when the request began
  std::uint64_t stored = 0;             // start + bytes appended by this request
  std::optional<std::uint16_t> status;  // the reply's status, in the end report
  bool final = false;
  bool done = false;
};

// Called on a pipeline thread, between pieces and once at the end; must not
// block for long.
using ProgressCallback = std::function<void(const UploadProgress&)>;
// Hands a notice to the host; never waits. A host that stopped listening
// simply loses notices.
using NoticeSender = std::function<void(blob::BlobNotice)>;
// What the server knows of a request beyond its headers.
struct RequestOrigin {
  // The development token may count: the server runs in development mode
  // (HttpsServerConfig::development) and the peer is on the loopback
  // interface. Otherwise that token is an unknown one.
  bool dev_token_allowed = false;
};
// The request's header pairs and origin -> the principal, or nullopt to
// refuse (401).
using Authorizer = std::function<std::optional<std::string>(const blob::HeaderPairs&, const RequestOrigin&)>;

inline constexpr std::size_t kUploadPiece = 1024 * 1024;
inline constexpr std::uint64_t kProgressBytes = 1024 * 1024;
inline constexpr std::chrono::milliseconds kProgressInterval{100};
inline constexpr std::chrono::seconds kBodyIdleTimeout{30};

// The throttled progress of one upload: a report on the first append, then
// when at least 1 MiB more was appended and 100 ms passed, and a last one at
// the end.
class UploadTracker {
 public:
  UploadTracker(ProgressCallback callback, const identity::MonotonicClock& clock, UploadProgress initial);
  // After every successful append; written = bytes this request appended.
  void after_append(std::uint64_t written);
  // The end report with the reply's status.
  void end(std::uint16_t status, std::uint64_t written);

 private:
  void emit();
  ProgressCallback callback_;
  const identity::MonotonicClock& clock_;
  UploadProgress record_;
  std::optional<identity::MonotonicInstant> first_append_;
  std::optional<identity::MonotonicInstant> last_report_;
  std::uint64_t last_reported_written_ = 0;
};

// One streamed PUT from its begin step to its end. Dropping it (or its
// writer) rolls the blob back to start_offset.
struct UploadContext {
  std::unique_ptr<blob::BlobWriter> writer;
  std::optional<crypto::Sha256> hasher;         // only with an x-velkrin-sha256 header
  std::optional<std::string> expected_digest;  // that header's value, lower-cased
  std::string id;                              // from the path
  std::optional<std::string> principal;
  std::uint64_t start_offset = 0;
  bool final = false;  // query "final" is exactly "1"
};

struct BlobServerOptions {
  std::chrono::nanoseconds body_idle_timeout = kBodyIdleTimeout;
  const identity::MonotonicClock* clock = &identity::steady_clock();
};

// The state every request of the HTTPS server shares: the route state under
// the state lock, the store, the authorizer, the host's callbacks. Made once
// by make_blob_server; any thread may call it.
class BlobServer {
 public:
  BlobServer(ProgressCallback progress, std::shared_ptr<blob::BlobStore> store, Authorizer authorizer,
             std::string fingerprint, NoticeSender notices, BlobServerOptions options);

  // The authorizer under the state lock.
  std::optional<std::string> authorize(const blob::HeaderPairs& headers, const RequestOrigin& origin);
  // run_blob_handler: handle_blob_request under the state lock. Blocking.
  blob::HandlerResult run_handler(const blob::BlobRequest& request, const std::optional<std::string>& principal);

  // begin_upload: under the state lock, reads "offset" and asks the store for
  // a writer. A reply (400 bad offset, 409, 500 store) when it refuses; the
  // path must be a blob path. Blocking.
  std::variant<UploadContext, blob::BlobResponse> begin_upload(std::string_view path, const blob::QueryPairs& query,
                                                               const blob::HeaderPairs& headers,
                                                               const std::optional<std::string>& principal);
  // write_upload_chunk: nullopt when appended; otherwise the refusal (413
  // chunk too large, 500 store) and the caller drops the context. Blocking.
  std::optional<blob::BlobResponse> write_upload_chunk(UploadContext& ctx, ByteView piece);
  // finish_upload: the digest check, then finishing (with the whole blob's
  // SHA-256 when final). The reply, and the Upload notice for a final
  // upload. The writer is gone afterwards either way. Blocking.
  blob::HandlerResult finish_upload(UploadContext& ctx);
  // drop_upload_blocking: releases the writer, rolling the blob back.
  static void drop_upload(UploadContext& ctx) { ctx.writer.reset(); }

  void send_notice(blob::BlobNotice notice) const;
  // A tracker for an upload that begun; written by the caller's thread only.
  UploadTracker make_tracker(const UploadContext& ctx, std::optional<std::uint64_t> declared_length) const;

  blob::BlobStore& store() const { return *store_; }
  std::chrono::nanoseconds body_idle_timeout() const { return options_.body_idle_timeout; }

  // For tests and the test program: a copy of the text list.
  std::vector<blob::TextRecord> texts_snapshot();

 private:
  std::mutex state_mutex_;
  blob::BlobRouteState routes_;  // guarded by state_mutex_
  Authorizer authorizer_;        // called with state_mutex_ held
  ProgressCallback progress_;
  std::shared_ptr<blob::BlobStore> store_;
  NoticeSender notices_;
  BlobServerOptions options_;
};

std::shared_ptr<BlobServer> make_blob_server(ProgressCallback progress, std::shared_ptr<blob::BlobStore> store,
                                             Authorizer authorizer, std::string fingerprint, NoticeSender notices,
                                             BlobServerOptions options = {});

// How an early reply (one decided before the body was read through) leaves
// the connection.
struct DrainPlan {
  enum class Kind : std::uint8_t {
    send,        // send the reply as built
    close_now,   // send it with Connection: close, read nothing more
    drain,       // read and throw away up to limit bytes within timeout, then send
  };
  Kind kind = Kind::send;
  std::uint64_t limit = 0;
  std::chrono::seconds timeout{0};
  bool keep_if_clean = false;  // after a clean drain the connection stays open
  bool operator==(const DrainPlan&) const = default;
};

// reply_after_drain's decision. declared: the request's declared length;
// bytes_read: body bytes read so far; body_done: the body was read through;
// not_401: the reply is not the authorizer's refusal; continue_flag: the
// client sent "Expect: 100-continue".
DrainPlan plan_reply_after_drain(const blob::BlobResponse& reply, std::optional<std::uint64_t> declared,
                                 std::uint64_t bytes_read, bool body_done, bool not_401, bool continue_flag);

// into_http_response without the network types: status (100 to 999, else
// 500), the header lines in order (content-type, the valid extra pairs,
// connection: close when asked, content-length), and whether to close.
struct HttpReplyHead {
  std::uint16_t status = 500;
  blob::HeaderPairs headers;
  std::uint64_t content_length = 0;
  bool close = false;
};
HttpReplyHead reply_head(const blob::BlobResponse& reply, bool force_close);

// Header names are tokens; values hold no CR, LF, NUL or DEL.
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

}  // namespace velkrin::host
