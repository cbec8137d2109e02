/*
 * Answers the HTTP requests of the blob service as values: handle_blob_request() picks a route by
 * method and path, and the route returns a response and, for an accepted text or link, a notice
 * for the caller to act on. Texts live in the BlobRouteState that is passed in, whereas blobs are
 * reached through BlobStore under a key derived from the principal. Downloads name a range of a
 * stored blob instead of loading its bytes. JSON bodies pass a depth check before they are parsed
 * into a tree. The reply builders at the end serve uploads, which this handler does not take
 * itself.
 */
#include "core/blob/blob_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/blob/open_url.h"
#include "core/encoding/encoding.h"
#include "core/text/civil_time.h"

namespace velkrin::blob {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kMaxJsonDepth = 64;

// Refuses nesting deeper than kMaxJsonDepth before anything is built.
class DepthCheck final : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // Returning false stops the parse at once. Objects and arrays share the counter, so 64 levels in
  // any mix pass and the 65th is refused.
  bool start_object(std::size_t) override { return ++depth_ <= kMaxJsonDepth; }
  bool key(string_t&) override { return true; }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return ++depth_ <= kMaxJsonDepth; }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::size_t depth_ = 0;
};

// Reads the body twice: once through DepthCheck, which stores nothing, then into a tree. The last
// argument of sax_parse makes it refuse anything but white space after the value. Valid JSON that
// is not an object, such as an array or a number, is refused as well.
std::optional<Json> parse_object(ByteView body) {
  DepthCheck check;
  if (!Json::sax_parse(body.begin(), body.end(), &check, nlohmann::json::input_format_t::json, true)) {
    return std::nullopt;
  }
  // With exceptions turned off, a failed parse comes back as a discarded value.
  Json j = Json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Compact, keys in ascending byte order (nlohmann's objects are sorted maps).
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The body goes through dump(), which replaces invalid UTF-8 in a string with U+FFFD where the
// library would otherwise throw.
BlobResponse json_reply(std::uint16_t status, const Json& j) {
  BlobResponse r;
  r.status = status;
  r.body = to_bytes(dump(j));
  r.content_type = std::string(kJson);
  return r;
}

// Null when the field is missing or is not a string. The pointer refers into obj, so obj must
// outlive it and stay unchanged.
const std::string* string_field(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

HandlerResult greeting(const BlobRouteState& state) {
  Json j = Json::object();
  j["fp"] = state.fingerprint;
  j["pv"] = Json::array({"0.1", "0.1"});
  j["v"] = 1;
  return {json_reply(200, j), std::nullopt};
}

// Texts come in the order they are stored, oldest first, since post_text() appends. "formatted" is
// written only when true.
HandlerResult text_list(const BlobRouteState& state, const std::optional<std::string>& principal) {
  Json list = Json::array();
  for (const auto& rec : state.texts) {
    if (!may_read_text(principal, rec)) continue;
    Json j = Json::object();
    j["id"] = rec.id;
    j["text"] = rec.text;
    j["sentAt"] = rec.sent_at;
    j["receivedAt"] = rec.received_at;
    if (rec.formatted) j["formatted"] = true;
    list.push_back(std::move(j));
  }
  return {json_reply(200, list), std::nullopt};
}

// Each principal keeps its own newest texts, within a count and a byte
// limit, so a busy phone never pushes out another phone's.
void drop_oldest_beyond_limit(BlobRouteState& state, const std::optional<std::string>& principal) {
  const auto own = [&](const TextRecord& r) { return r.principal == principal; };
  std::size_t count = 0;
  std::uint64_t bytes = 0;
  for (const auto& r : state.texts) {
    if (!own(r)) continue;
    ++count;
    bytes += text_bytes(r);
  }
  // While count is above zero a record of this principal exists, so find_if always finds one. With
  // a limit of 2 and three own texts, the first is erased and other principals' records stay. A
  // text that alone exceeds text_bytes_limit is dropped too, even if it was just added.
  while (count > 0 && (count > state.text_limit || bytes > state.text_bytes_limit)) {
    const auto oldest = std::find_if(state.texts.begin(), state.texts.end(), own);
    // Subtracted before the erase, which invalidates the iterator.
    bytes -= text_bytes(*oldest);
    state.texts.erase(oldest);
    --count;
  }
}

// Stores a text and hands it on as a notice. The record notes only whether there was HTML; the
// HTML itself travels in the notice alone. An id that was posted before is appended as another
// record.
HandlerResult post_text(BlobRouteState& state, const BlobRequest& req, const std::optional<std::string>& principal) {
  const auto refused = HandlerResult{error_reply(400, "expected {id,text,sentAt}"), std::nullopt};
  auto obj = parse_object(req.body);
  if (!obj) return refused;
  std::optional<std::string> html;
  // HTML is optional: if it is empty, too long or not a string it is ignored, and the text is
  // still taken.
  if (const auto* h = string_field(*obj, "html"); h && !h->empty() && h->size() <= kHtmlMaxBytes) html = *h;
  const auto* id = string_field(*obj, "id");
  const auto* text = string_field(*obj, "text");
  const auto* sent_at = string_field(*obj, "sentAt");
  if (!id || !text || !sent_at || !is_hex_id32(*id)) return refused;

  TextRecord rec{*id, *text, *sent_at, utc_text(state.wall_clock()), html.has_value(), principal};
  // Copied out first, because rec is moved into the list next and the trimming may erase it there.
  const std::string received_at = rec.received_at;
  state.texts.push_back(std::move(rec));
  drop_oldest_beyond_limit(state, principal);

  Json j = Json::object();
  j["id"] = *id;
  j["receivedAt"] = received_at;
  return {json_reply(200, j), TextNotice{*id, *text, *sent_at, received_at, principal, std::move(html)}};
}

// Only decides whether the link is acceptable; nothing is opened here. A refused URL gets 422 with
// the reason word and no notice, while an accepted one gets 200 and an OpenNotice. A malformed
// body gets 400 before the URL is looked at.
HandlerResult post_open(const BlobRequest& req, const std::optional<std::string>& principal) {
  const auto refused = HandlerResult{error_reply(400, "expected {id,url}"), std::nullopt};
  auto obj = parse_object(req.body);
  if (!obj) return refused;
  const auto* id = string_field(*obj, "id");
  const auto* url = string_field(*obj, "url");
  if (!id || !url || !is_hex_id32(*id)) return refused;
  Json j = Json::object();
  j["id"] = *id;
  if (auto refusal = check_open_url(*url)) {
    j["result"] = std::string(open_url_refusal_word(*refusal));
    return {json_reply(422, j), std::nullopt};
  }
  j["result"] = "accepted";
  return {json_reply(200, j), OpenNotice{*id, *url, principal}};
}

HandlerResult blob_head(BlobStore& store, std::string_view id, const std::optional<std::string>& principal) {
  auto key = blob_key(principal, id);
  if (!key) return {error_reply(500, "store"), std::nullopt};
  // Two levels of result: an empty outer one means the store failed (500), an empty inner one
  // means there is no such blob (404).
  auto len = store.blob_len(*key);
  if (!len) return {error_reply(500, "store"), std::nullopt};
  if (!*len) return {error_reply(404, "not found"), std::nullopt};
  BlobResponse r;
  r.status = 200;
  r.head_only = true;
  r.content_type = std::string(kOctetStream);
  // Reports how many bytes the store holds for this blob, in the same header the upload replies
  // use.
  r.headers.push_back({"X-Velkrin-Offset", std::to_string(**len)});
  r.headers.push_back({"Accept-Ranges", "bytes"});
  return {std::move(r), std::nullopt};
}

HandlerResult download(BlobStore& store, const BlobRequest& req, std::string_view id,
                       const std::optional<std::string>& principal) {
  auto key = blob_key(principal, id);
  if (!key) return {error_reply(500, "store"), std::nullopt};
  auto found = store.blob_len(*key);
  if (!found) return {error_reply(500, "store"), std::nullopt};
  if (!*found) return {error_reply(404, "no such blob"), std::nullopt};
  const std::uint64_t length = **found;

  BlobResponse r;
  r.content_type = std::string(kOctetStream);
  const auto range_text = find_header(req.headers, "range");
  if (!range_text) {
    r.status = 200;
    // The body names the stored bytes by key, offset and length; nothing is read here.
    r.body = FileRange{*key, 0, length};
    r.headers.push_back({"Accept-Ranges", "bytes"});
    return {std::move(r), std::nullopt};
  }
  auto range = parse_byte_range(*range_text, length);
  if (!range) {
    auto e = error_reply(416, range.error() == RangeError::bad ? "bad range" : "unsatisfiable");
    // Both kinds of range error carry the full length, so the client can ask again with a range
    // that fits.
    e.headers.push_back({"Content-Range", fmt::format("bytes */{}", length)});
    return {std::move(e), std::nullopt};
  }
  r.status = 206;
  // last is inclusive, hence the + 1: first 0 and last 99 of a 250-byte blob give a length of 100
  // and "bytes 0-99/250".
  r.body = FileRange{*key, range->first, range->last - range->first + 1};
  r.headers.push_back({"Content-Range", fmt::format("bytes {}-{}/{}", range->first, range->last, length)});
  r.headers.push_back({"Accept-Ranges", "bytes"});
  return {std::move(r), std::nullopt};
}

// Dots and slashes are left out, so a principal made of these characters cannot add a path
// component to a blob key.
bool is_folder_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

// Empty when the body is a file range. The view points into this response and must not outlive it.
std::string_view BlobResponse::body_text() const {
  if (const auto* b = std::get_if<Bytes>(&body)) return as_chars(*b);
  return {};
}

HandlerResult handle_blob_request(BlobRouteState& state, const BlobRequest& request, BlobStore& store,
                                  const std::optional<std::string>& principal) {
  const std::string& m = request.method;
  // The greeting comes before the size check and does not look at the principal.
  if (m == "GET" && request.path == "/v1/hello") return greeting(state);

  const std::uint64_t limit = m == "PUT" ? kPutBodyLimit : kOtherBodyLimit;
  if (request.body.size() > limit) return {error_reply(413, "too large"), std::nullopt};

  const auto blob_id = blob_id_from_path(request.path);
  if (m == "GET") {
    if (request.path == "/v1/text") return text_list(state, principal);
    if (blob_id) return download(store, request, *blob_id, principal);
  } else if (m == "POST") {
    if (request.path == "/v1/text") return post_text(state, request, principal);
    if (request.path == "/v1/open") return post_open(request, principal);
  } else if (m == "HEAD") {
    if (blob_id) return blob_head(store, *blob_id, principal);
  }
  // Every other request, including a PUT (blob uploads are streamed and
  // never reach this handler).
  return {error_reply(404, "not found"), std::nullopt};
}

// Gives each device its own key space: principal "ab-1" and some id give "device.ab-1/" followed
// by that id. The development principal is matched first and uses the bare id. No principal, a bad
// id, or a principal that is empty, over 120 characters or holds other characters gives nullopt,
// which the blob routes answer with 500.
std::optional<std::string> blob_key(const std::optional<std::string>& principal, std::string_view id) {
  if (!principal || !is_blob_id(id)) return std::nullopt;
  if (*principal == kDevPrincipal) return std::string(id);
  if (principal->empty() || principal->size() > 120 ||
      !std::all_of(principal->begin(), principal->end(), is_folder_char)) {
    return std::nullopt;
  }
  return fmt::format("device.{}/{}", *principal, id);
}

// The size counted against text_bytes_limit: the four strings only, without the principal or any
// HTML.
std::uint64_t text_bytes(const TextRecord& record) {
  return record.id.size() + record.text.size() + record.sent_at.size() + record.received_at.size();
}

bool may_read_text(const std::optional<std::string>& principal, const TextRecord& record) {
  if (principal && *principal == kDevPrincipal) return true;
  // Two empty optionals compare equal, so a caller without a principal matches only records stored
  // without one.
  return principal == record.principal;
}

// Times before 1970 are clamped to the epoch, which keeps the remainder below from going negative.
// 1234 ms after the epoch gives "1970-01-01T00:00:01.234Z".
std::string utc_text(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  std::int64_t ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  if (ms < 0) ms = 0;
  const auto t = text::utc_civil(sys_seconds(seconds(ms / 1000)));
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", t.year, t.month, t.day, t.hour, t.minute, t.second,
                     ms % 1000);
}

std::string utc_now_text() { return utc_text(std::chrono::system_clock::now()); }

BlobResponse error_reply(std::uint16_t status, std::string_view text) {
  Json j = Json::object();
  j["error"] = std::string(text);
  return json_reply(status, j);
}

BlobResponse bare_reply(std::uint16_t status) {
  BlobResponse r;
  r.status = status;  // the Content-Length 0 comes with every empty body
  return r;
}

// The length goes out twice, as "offset" in the body and in a header; the digest header is added
// only when a digest is given.
BlobResponse upload_done_reply(std::string_view id, std::uint64_t len,
                               const std::optional<crypto::Sha256Digest>& sha256) {
  Json j = Json::object();
  j["id"] = std::string(id);
  j["offset"] = len;
  auto r = json_reply(200, j);
  r.headers.push_back({"X-Velkrin-Offset", std::to_string(len)});
  if (sha256) r.headers.push_back({"X-Velkrin-SHA256", encoding::hex_encode(ByteView(*sha256))});
  return r;
}

// Both conflicts are a 409 with the current offset in the header; only the error text tells them
// apart.
BlobResponse upload_conflict_reply(bool busy, std::uint64_t current) {
  auto r = error_reply(409, busy ? "blob busy" : "offset mismatch");
  r.headers.push_back({"X-Velkrin-Offset", std::to_string(current)});
  return r;
}

}  // namespace velkrin::blob
