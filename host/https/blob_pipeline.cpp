/*
 * Takes a blob request from authorization to a reply, without touching a socket. A streamed upload
 * goes through begin_upload once, write_upload_chunk for each piece and finish_upload at the end,
 * with an UploadContext carrying the writer, the optional hash and the offset between them. The
 * state lock covers authorization, the plain handler, the begin step and the text snapshot, but
 * not appending or finishing, so a long upload does not hold up other requests. UploadTracker
 * reports an upload's progress, plan_reply_after_drain picks what happens to an unread body, and
 * reply_head turns a reply into status and header lines.
 */
#include "host/https/blob_pipeline.h"

#include <algorithm>

#include "core/encoding/encoding.h"
#include "core/text/ascii.h"

namespace velkrin::host {

namespace {

// Each limit serves twice: a declared remainder above it closes the connection instead of
// draining, and it is the cap on draining when no length was declared.
constexpr std::uint64_t kConflictDrainLimit = 65ull * 1024 * 1024;
constexpr std::uint64_t kOtherDrainLimit = 1024 * 1024;
constexpr std::chrono::seconds kConflictDrainTime{60};
constexpr std::chrono::seconds kOtherDrainTime{5};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return text::ascii_lowercase(a) == text::ascii_lowercase(b);
}

}  // namespace

// ---- progress ----

UploadTracker::UploadTracker(ProgressCallback callback, const identity::MonotonicClock& clock, UploadProgress initial)
    : callback_(std::move(callback)), clock_(clock), record_(std::move(initial)) {}

// written is the request's running total, not the size of the last piece, and must not go down:
// the unsigned subtraction below would wrap.
void UploadTracker::after_append(std::uint64_t written) {
  const auto now = clock_.now();
  if (!first_append_) first_append_ = now;
  record_.stored = record_.start + written;
  // The first append reports at once; later both thresholds must be met. With the last report at 1
  // MiB, a call at 3 MiB after 50 ms stays silent, and one at 4 MiB after 120 ms reports.
  const bool due = !last_report_ || (written - last_reported_written_ >= kProgressBytes &&
                                     now - *last_report_ >= kProgressInterval);
  if (!due) return;
  record_.elapsed = now - *first_append_;
  last_report_ = now;
  last_reported_written_ = written;
  emit();
}

// Skips the throttle, so the final count goes out even when the last appends were not reported. An
// upload that ends before any append reports an elapsed time of 0.
void UploadTracker::end(std::uint16_t status, std::uint64_t written) {
  record_.stored = record_.start + written;
  record_.elapsed = first_append_ ? clock_.now() - *first_append_ : std::chrono::nanoseconds(0);
  record_.done = true;
  record_.status = status;
  emit();
}

void UploadTracker::emit() {
  if (callback_) callback_(record_);
}

// ---- server state ----

BlobServer::BlobServer(ProgressCallback progress, std::shared_ptr<blob::BlobStore> store, Authorizer authorizer,
                       std::string fingerprint, NoticeSender notices, BlobServerOptions options)
    : authorizer_(std::move(authorizer)),
      progress_(std::move(progress)),
      store_(std::move(store)),
      notices_(std::move(notices)),
      options_(options) {
  routes_.fingerprint = std::move(fingerprint);
}

std::shared_ptr<BlobServer> make_blob_server(ProgressCallback progress, std::shared_ptr<blob::BlobStore> store,
                                             Authorizer authorizer, std::string fingerprint, NoticeSender notices,
                                             BlobServerOptions options) {
  return std::make_shared<BlobServer>(std::move(progress), std::move(store), std::move(authorizer),
                                      std::move(fingerprint), std::move(notices), options);
}

// The callback runs with the state lock held, and the mutex is not recursive: an authorizer must
// not call back into a method here that takes it. Without an authorizer every request is refused.
std::optional<std::string> BlobServer::authorize(const blob::HeaderPairs& headers, const RequestOrigin& origin) {
  std::lock_guard lock(state_mutex_);
  if (!authorizer_) return std::nullopt;
  return authorizer_(headers, origin);
}

blob::HandlerResult BlobServer::run_handler(const blob::BlobRequest& request,
                                            const std::optional<std::string>& principal) {
  // Held for the whole handler, so handlers run one at a time and a slow one also delays authorize
  // and begin_upload.
  std::lock_guard lock(state_mutex_);
  return blob::handle_blob_request(routes_, request, *store_, principal);
}

std::variant<UploadContext, blob::BlobResponse> BlobServer::begin_upload(std::string_view path,
                                                                         const blob::QueryPairs& query,
                                                                         const blob::HeaderPairs& headers,
                                                                         const std::optional<std::string>& principal) {
  std::lock_guard lock(state_mutex_);
  const auto id = blob::blob_id_from_path(path);
  if (!id) return blob::error_reply(404, "not found");
  const auto offset = blob::parse_upload_offset(blob::find_query(query, "offset"));
  if (!offset) return blob::error_reply(400, "bad offset");
  const auto key = blob::blob_key(principal, *id);
  if (!key) return blob::error_reply(500, "store");
  // Two levels of result: a failed call is a store error (500), while a successful one may still
  // refuse with a 409 that carries the blob's current length.
  auto start = store_->begin_append(*key, *offset);
  if (!start) return blob::error_reply(500, "store");
  switch (start->kind) {
    case blob::AppendStart::Kind::busy:
      return blob::upload_conflict_reply(true, start->current_len);
    case blob::AppendStart::Kind::offset_mismatch:
      return blob::upload_conflict_reply(false, start->current_len);
    case blob::AppendStart::Kind::writer:
      break;
  }
  UploadContext ctx;
  ctx.writer = std::move(start->writer);
  // The hash covers only the bytes sent by this request, not what the blob held before
  // start_offset.
  if (auto digest = blob::find_header(headers, "x-velkrin-sha256")) {
    ctx.hasher.emplace();
    ctx.expected_digest = text::ascii_lowercase(*digest);
  }
  ctx.id = std::string(*id);
  ctx.principal = principal;
  ctx.start_offset = *offset;
  ctx.final = blob::find_query(query, "final") == std::optional<std::string_view>("1");
  return ctx;
}

std::optional<blob::BlobResponse> BlobServer::write_upload_chunk(UploadContext& ctx, ByteView piece) {
  if (!ctx.writer) return blob::bare_reply(500);
  // Checked before hashing and appending, so a piece that would pass the limit leaves nothing
  // behind. The limit counts this request's bytes; start_offset is not included.
  if (ctx.writer->written() + piece.size() > blob::kPutBodyLimit) return blob::error_reply(413, "chunk too large");
  // The hash advances before the append is known to have worked, so after a refusal the context
  // cannot be used to retry the piece.
  if (ctx.hasher) ctx.hasher->update(piece);
  if (auto appended = ctx.writer->append(piece); !appended) {
    // A phone over its share must tell that apart from a broken disk: it
    // can free room (or wait), where a disk fault needs the user.
    if (blob::is_quota_refusal(appended.error())) return blob::error_reply(507, "quota");
    return blob::error_reply(500, "store");
  }
  return std::nullopt;
}

blob::HandlerResult BlobServer::finish_upload(UploadContext& ctx) {
  if (!ctx.writer) return {blob::bare_reply(500), std::nullopt};
  // The check comes before either way of finishing, so a mismatch drops the writer while the
  // upload can still be rolled back.
  if (ctx.hasher && ctx.expected_digest) {
    const auto digest = ctx.hasher->finish();
    ctx.hasher.reset();
    if (encoding::hex_encode(ByteView(digest)) != *ctx.expected_digest) {
      ctx.writer.reset();
      return {blob::error_reply(422, "sha256 mismatch"), std::nullopt};
    }
  }
  if (ctx.final) {
    // Copied out first, because the writer is moved away on the next line and mark_complete still
    // needs its key.
    const std::string key = ctx.writer->key();
    auto done = blob::finish_with_sha256(std::move(ctx.writer), *store_);
    if (!done) return {blob::error_reply(500, "store"), std::nullopt};
    store_->mark_complete(key);
    const auto [len, digest] = *done;
    return {blob::upload_done_reply(ctx.id, len, digest), blob::UploadNotice{ctx.id, ctx.principal, len, digest}};
  }
  // A part that is not final ends here: the reply gives the length without a digest, and no notice
  // is produced. Moving the writer into a local releases it on both return paths.
  auto writer = std::move(ctx.writer);
  auto len = writer->finish();
  if (!len) return {blob::error_reply(500, "store"), std::nullopt};
  return {blob::upload_done_reply(ctx.id, *len, std::nullopt), std::nullopt};
}

void BlobServer::send_notice(blob::BlobNotice notice) const {
  if (notices_) notices_(std::move(notice));
}

UploadTracker BlobServer::make_tracker(const UploadContext& ctx, std::optional<std::uint64_t> declared_length) const {
  UploadProgress initial;
  // A resumed upload counts from the blob's start: offset 4 MiB with 2 MiB declared gives a total
  // of 6 MiB. Without a declared length the total stays empty.
  if (declared_length) initial.total = ctx.start_offset + *declared_length;
  initial.id = ctx.id;
  initial.principal = ctx.principal;
  initial.start = ctx.start_offset;
  initial.stored = ctx.start_offset;
  initial.final = ctx.final;
  // The tracker keeps a reference to the clock, so the clock must outlive it.
  return UploadTracker(progress_, *options_.clock, std::move(initial));
}

std::vector<blob::TextRecord> BlobServer::texts_snapshot() {
  std::lock_guard lock(state_mutex_);
  // The copy is built before the lock is released, so the caller can read it without the lock.
  return {routes_.texts.begin(), routes_.texts.end()};
}

// ---- early replies ----

DrainPlan plan_reply_after_drain(const blob::BlobResponse& reply, std::optional<std::uint64_t> declared,
                                 std::uint64_t bytes_read, bool body_done, bool not_401, bool continue_flag) {
  using K = DrainPlan::Kind;
  // Must come first: it guarantees bytes_read is below declared, so the subtraction below cannot
  // wrap. It also sends at once for a declared length of 0.
  if (body_done || (declared && bytes_read >= *declared)) return {K::send};
  const std::optional<std::uint64_t> remainder =
      declared ? std::optional<std::uint64_t>(*declared - bytes_read) : std::nullopt;
  // The client waits for our word before it sends the body: it gets the
  // reply at once and nothing of the body is read.
  if (bytes_read == 0 && continue_flag) return {K::close_now};
  if (not_401) {
    // These replies skip draining, whatever is left of the body.
    if (reply.close || reply.status == 408 || reply.status == 413 || reply.status == 422) return {K::send};
    if (reply.status == 409) {
      // With 70 MiB declared and nothing read, the remainder is over 65 MiB and the connection
      // closes. With 10 MiB declared and 4 MiB read, the plan drains 6 MiB within 60 seconds and
      // may keep the connection.
      if (remainder && *remainder > kConflictDrainLimit) return {K::close_now};
      return {K::drain, remainder.value_or(kConflictDrainLimit), kConflictDrainTime, true};
    }
  }
  // Reached by the authorizer's refusal, whatever its status, and by other replies not settled
  // above. They get the smaller allowance, and the connection is not kept after the drain.
  if (remainder && *remainder > kOtherDrainLimit) return {K::close_now};
  return {K::drain, remainder.value_or(kOtherDrainLimit), kOtherDrainTime, false};
}

bool is_valid_header_name(std::string_view name) {
  // all_of is true for an empty range, so the empty name needs its own refusal.
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool is_valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    // Where char is signed, bytes from 128 up would be negative and fail the range test; the cast
    // lets them through. An empty value passes.
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 32 && c != 127);
  });
}

HttpReplyHead reply_head(const blob::BlobResponse& reply, bool force_close) {
  HttpReplyHead head;
  head.status = (reply.status >= 100 && reply.status <= 999) ? reply.status : 500;
  head.close = reply.close || force_close;
  if (!reply.content_type.empty() && is_valid_header_value(reply.content_type)) {
    head.headers.push_back({"content-type", reply.content_type});
  }
  for (const auto& h : reply.headers) {
    // An invalid pair is dropped alone and the rest of the reply still goes out. Letting a CR or
    // LF through would allow a value to start a header line of its own.
    if (!is_valid_header_name(h.name) || !is_valid_header_value(h.value)) continue;
    // The message framing is ours alone.
    if (equals_ignoring_case(h.name, "content-length") || equals_ignoring_case(h.name, "connection") ||
        equals_ignoring_case(h.name, "transfer-encoding")) {
      continue;
    }
    head.headers.push_back(h);
  }
  if (head.close) head.headers.push_back({"connection", "close"});
  // For a file range the length is the range's, not the file's. Any other kind of body leaves it
  // at 0, and the header is still written.
  if (const auto* b = std::get_if<Bytes>(&reply.body)) head.content_length = b->size();
  else if (const auto* f = std::get_if<blob::FileRange>(&reply.body)) head.content_length = f->len;
  head.headers.push_back({"content-length", std::to_string(head.content_length)});
  return head;
}

}  // namespace velkrin::host
