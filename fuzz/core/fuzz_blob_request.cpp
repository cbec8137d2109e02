// The parts of an HTTPS request that are our own code: byte ranges, upload
// offsets, declared lengths, query strings, blob paths, authorization values,
// open-on-PC links, and the buffered routes' JSON bodies.
//
// Input: the first byte picks what the rest is; a second byte, where used, is
// a small length for the range check.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/blob/blob_routes.h"
#include "core/blob/http_fields.h"
#include "core/blob/open_url.h"

namespace {

using namespace velkrin;

// Knows one blob, "b", of 10 bytes, and refuses every write.
class StubStore final : public blob::BlobStore {
 public:
  std::expected<std::optional<std::uint64_t>, blob::ProtocolError> blob_len(std::string_view key) override {
    if (key == "b") return std::optional<std::uint64_t>(10);
    return std::nullopt;
  }
  std::expected<blob::AppendStart, blob::ProtocolError> begin_append(std::string_view, std::uint64_t) override {
    return std::unexpected(blob::ProtocolError::io_errno(5));
  }
  std::expected<std::unique_ptr<blob::BlobReader>, blob::ProtocolError> open_range(std::string_view, std::uint64_t,
                                                                                  std::uint64_t) override {
    return std::unexpected(blob::ProtocolError::io_errno(5));
  }
  std::expected<crypto::Sha256Digest, blob::ProtocolError> blob_sha256(std::string_view) override {
    return std::unexpected(blob::ProtocolError::io_errno(5));
  }
};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t kind = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (kind % 8) {
    case 0: {
      const std::uint64_t length = text.empty() ? 0 : static_cast<std::uint8_t>(text[0]);
      auto r = blob::parse_byte_range(text.empty() ? text : text.substr(1), length);
      if (r) check(r->first <= r->last && r->last < length);
      break;
    }
    case 1:
      (void)blob::parse_upload_offset(text);
      (void)blob::parse_declared_length(text);
      (void)blob::expects_continue(text);
      break;
    case 2: {
      auto pairs = blob::parse_query(text);
      for (const auto& p : pairs) (void)blob::find_query(pairs, p.name);
      break;
    }
    case 3:
      (void)blob::product_token(text);
      (void)blob::bearer_matches(text, "dev-token");
      break;
    case 4: {
      auto id = blob::blob_id_from_path(text);
      if (id) check(blob::is_blob_id(*id));
      (void)blob::is_hex_id32(text);
      break;
    }
    case 5:
      (void)blob::check_open_url(text);
      break;
    default: {
      // A buffered request: the method and path from the first line, the
      // rest is the body.
      static StubStore store;
      static blob::BlobRouteState state;
      state.texts.clear();
      const auto nl = text.find('\n');
      const std::string_view line = text.substr(0, nl);
      blob::BlobRequest req;
      const auto sp = line.find(' ');
      req.method = std::string(line.substr(0, sp));
      req.path = sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
      if (nl != std::string_view::npos) req.body = to_bytes(text.substr(nl + 1));
      req.headers.push_back({"range", "bytes=2-"});
      const std::optional<std::string> principal = kind & 8 ? std::string("dev") : std::string("aaaa");
      auto r = blob::handle_blob_request(state, req, store, principal);
      check(r.response.status >= 200 && r.response.status < 600);
      break;
    }
  }
  return 0;
}
