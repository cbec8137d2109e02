#pragma once
// The media codecs named on the wire, in stream grants and opens and in media
// config records: a CBOR text string, "h264", "hevc", "aac", "opus" or "other".
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/cbor/cbor.h"

namespace velkrin::stream {

// Numbered in this order wherever codecs are compared or indexed.
enum class Codec : std::uint8_t { h264 = 0, hevc = 1, aac = 2, opus = 3, other = 4 };

// The wire name: "h264", "hevc", "aac", "opus", "other".
std::string_view codec_wire_name(Codec c);
// Exact, case-sensitive match; every other name is `other`.
Codec codec_from_name(std::string_view name);

// Writes the codec as a definite-length text string.
void codec_name(cbor::Encoder& enc, Codec c);

// Reads one codec: a text string, a byte string compared as text, or a map of
// one entry whose key names the codec (its value is skipped). Unknown names are
// `other`, not an error. Any other CBOR type fails with a description naming
// "enum Codec".
cbor::Result<Codec> decode_codec(cbor::Decoder& d);
// An array of codecs, definite or indefinite length.
cbor::Result<std::vector<Codec>> decode_codec_list(cbor::Decoder& d);

// So that a Codec can be a field of a map table.
cbor::Status read_value(cbor::Decoder& d, Codec& out);
cbor::Status read_value(cbor::Decoder& d, std::vector<Codec>& out);

}  // namespace velkrin::stream
