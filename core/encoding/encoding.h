#pragma once
// Text encodings of binary values. Decoders are strict: they refuse anything
// that the matching encoder would not have produced.
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace velkrin::encoding {

// Lower-case hexadecimal.
std::string hex_encode(ByteView data);
// Accepts upper or lower case; nullopt on odd length or a non-hex digit.
std::optional<Bytes> hex_decode(std::string_view text);

// RFC 4648 section 4 alphabet, with "=" padding.
std::string base64_encode(ByteView data);
// Padding required; non-zero unused bits refused.
std::optional<Bytes> base64_decode(std::string_view text);

// RFC 4648 section 5 alphabet ("-", "_"), without padding.
std::string base64url_encode(ByteView data);
// Refuses "=", characters outside the alphabet, impossible lengths and
// non-zero unused bits.
std::optional<Bytes> base64url_decode(std::string_view text);

// RFC 4648 base32 in lower case, without padding (16 bytes give 26 characters).
std::string base32_encode(ByteView data);
// Accepts either case; refuses padding and non-zero unused bits.
std::optional<Bytes> base32_decode(std::string_view text);

}  // namespace velkrin::encoding
