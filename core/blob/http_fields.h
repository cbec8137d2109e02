#pragma once
// The parts of an HTTP request that the blob routes read themselves: query
// pairs, header pairs, blob paths, byte ranges, upload offsets, declared body
// lengths and the authorization header. Everything here is pure and takes
// untrusted text.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/secure.h"

namespace velkrin::blob {

struct NameValue {
  std::string name;
  std::string value;
  bool operator==(const NameValue&) const = default;
};
// Header names are kept in lower case; both lists keep the request's order.
using HeaderPairs = std::vector<NameValue>;
using QueryPairs = std::vector<NameValue>;

inline constexpr std::string_view kBlobPathPrefix = "/v1/blob/";

// ASCII white space (space, TAB, LF, VT, FF, CR) off both ends.
std::string_view trim_ascii(std::string_view text);

// "%" and two hex digits become that byte, "+" a space, everything else stays;
// the bytes are then read as UTF-8 with invalid sequences replaced by U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// The text after the first "?" of a request target split at "&" (empty pieces
// skipped), each piece at its first "=", both sides percent-decoded.
QueryPairs parse_query(std::string_view query);
// The value of the first pair whose key equals name exactly.
std::optional<std::string_view> find_query(const QueryPairs& pairs, std::string_view name);

// Header values the routes may see: TAB and bytes 32 to 126 only.
bool is_passable_header_value(std::string_view value);
// The first pair whose name equals name, ignoring ASCII letter case.
std::optional<std::string_view> find_header(const HeaderPairs& pairs, std::string_view name);

// The id of a "/v1/blob/<id>" path, or nullopt for any other path.
std::optional<std::string_view> blob_id_from_path(std::string_view path);

// 32 hexadecimal digits of either case once every "-" is removed.
bool is_hex_id32(std::string_view text);

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  bool operator==(const ByteRange&) const = default;
};
enum class RangeError { bad, unsatisfiable };
// One "bytes=first-last", "bytes=first-" or "bytes=-suffix" range against a
// blob of the given length.
std::expected<ByteRange, RangeError> parse_byte_range(std::string_view value, std::uint64_t length);

// The "offset" query of an upload: absent is 0; otherwise an optional "+" and
// decimal digits within 64 bits. nullopt means "bad offset".
std::optional<std::uint64_t> parse_upload_offset(std::optional<std::string_view> value);

// A "content-length" value: an optional "+" and decimal digits within 64
// bits; anything else counts as no declared length.
std::optional<std::uint64_t> parse_declared_length(std::string_view value);

// Whether an "expect" value asks for "100-continue" (trimmed, any case).
bool expects_continue(std::string_view value);

// The 32-byte token of an authorization value "Velkrin <base64url>" (scheme
// in any letter case, token trimmed); nullopt for anything else.
std::optional<crypto::Secret<32>> product_token(std::string_view header_value);

// Whether an authorization value is exactly "Bearer " followed by dev_token
// (after trimming the value), compared in constant time over the token's
// length. An empty dev_token never matches.
bool bearer_matches(std::string_view header_value, std::string_view dev_token);

}  // namespace velkrin::blob
