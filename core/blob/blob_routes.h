#pragma once
// The HTTPS blob routes as a phone sees them: the greeting, texts, open-on-PC
// links, blob heads and ranged downloads. handle_blob_request answers every
// buffered request; streamed uploads (PUT on a blob path) are carried out by
// the request pipeline in host/https with the helpers at the end of this file.
//
// Blobs and texts belong to the principal that sent them: a paired phone
// reaches only its own blobs (kept in its own folder of the store) and reads
// only its own texts. The development principal "dev" keeps the flat folder
// and sees every text.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/blob/blob_store.h"
#include "core/blob/http_fields.h"
#include "core/bytes.h"
#include "core/crypto/hash.h"

namespace velkrin::blob {

inline constexpr std::uint64_t kPutBodyLimit = 64ull * 1024 * 1024;  // one upload request
inline constexpr std::uint64_t kOtherBodyLimit = 1024 * 1024;        // every other request
inline constexpr std::size_t kTextListLimit = 1000;                  // texts kept per principal
// Bytes of texts (with their ids and times) kept per principal: each may be
// as long as a request body, so the count alone would let one phone keep a
// gigabyte.
inline constexpr std::uint64_t kTextBytesLimit = 16ull * 1024 * 1024;
inline constexpr std::size_t kHtmlMaxBytes = 0x60000;
inline constexpr std::string_view kDevPrincipal = "dev";
inline constexpr std::string_view kOctetStream = "application/octet-stream";
inline constexpr std::string_view kJson = "application/json";

struct BlobRequest {
  std::string method;  // "GET", "PUT", "HEAD", "POST" are known; compared exactly
  std::string path;    // the target without its query
  QueryPairs query;
  HeaderPairs headers;  // names in lower case
  Bytes body;           // complete
};

// A byte range of a stored blob, opened and streamed by the pipeline.
struct FileRange {
  std::string key;
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
  bool operator==(const FileRange&) const = default;
};
using BlobBody = std::variant<std::monostate, Bytes, FileRange>;

struct BlobResponse {
  std::uint16_t status = 200;
  HeaderPairs headers;  // extra headers, in order of adding
  BlobBody body;
  std::string content_type;  // none when empty
  bool head_only = false;    // send no body
  bool close = false;        // ask the client to close the connection

  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
  std::string_view body_text() const;  // the Bytes body as text; empty otherwise
};

// One text kept for GET "/v1/text".
struct TextRecord {
  std::string id;
  std::string text;
  std::string sent_at;
  std::string received_at;
  bool formatted = false;
  std::optional<std::string> principal;  // whose text it is; never written out
};

struct TextNotice {
  std::string id;
  std::string text;
  std::string sent_at;
  std::string received_at;
  std::optional<std::string> principal;
  std::optional<std::string> html;
};
struct UploadNotice {
  std::string id;  // the blob id from the path; blob_key(principal, id) names it in the store
  std::optional<std::string> principal;
  std::uint64_t len = 0;
  crypto::Sha256Digest sha256{};
};
struct OpenNotice {
  std::string id;
  std::string url;
  std::optional<std::string> principal;
};
// What the host must act on; sent one way, never answered.
using BlobNotice = std::variant<TextNotice, UploadNotice, OpenNotice>;

// The routes' shared state. Guarded by the pipeline's state lock; the
// handler never locks anything itself.
struct BlobRouteState {
  std::string fingerprint;                  // the PC's device id text
  std::deque<TextRecord> texts;             // in order of arrival, all principals together
  std::size_t text_limit = kTextListLimit;  // per principal: its oldest text gives way
  std::uint64_t text_bytes_limit = kTextBytesLimit;  // per principal, text_bytes: its oldest gives way
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] { return std::chrono::system_clock::now(); };
};

struct HandlerResult {
  BlobResponse response;
  std::optional<BlobNotice> notice;
};

// Answers one buffered request; never fails (failures are replies). Called
// with the state lock held, on a blocking thread: it reads the store.
// principal is nullopt only for the greeting.
HandlerResult handle_blob_request(BlobRouteState& state, const BlobRequest& request, BlobStore& store,
                                  const std::optional<std::string>& principal);

// The store key of a principal's blob: the id itself for "dev", the
// principal's own folder "device.<principal>/<id>" for a paired device;
// nullopt for no principal or one that cannot name a folder.
std::optional<std::string> blob_key(const std::optional<std::string>& principal, std::string_view id);

// What a kept text counts against its principal's byte limit.
std::uint64_t text_bytes(const TextRecord& record);

// Whether a principal may read a text: its own, or every text for "dev".
bool may_read_text(const std::optional<std::string>& principal, const TextRecord& record);

// RFC 3339 UTC with milliseconds and "Z", e.g. 2024-05-01T12:34:56.789Z;
// instants before 1970 give 1970-01-01T00:00:00.000Z.
std::string utc_text(std::chrono::system_clock::time_point when);
std::string utc_now_text();

// status with {"error": text}, content type application/json.
BlobResponse error_reply(std::uint16_t status, std::string_view text);
// status alone: empty body and Content-Length 0.
BlobResponse bare_reply(std::uint16_t status);
// 200 {"id": id, "offset": len} with X-Velkrin-Offset and, when given, the
// whole blob's X-Velkrin-SHA256.
BlobResponse upload_done_reply(std::string_view id, std::uint64_t len,
                               const std::optional<crypto::Sha256Digest>& sha256);
// 409 "blob busy" or "offset mismatch" with X-Velkrin-Offset: current.
BlobResponse upload_conflict_reply(bool busy, std::uint64_t current);

}  // namespace velkrin::blob
