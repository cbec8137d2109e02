#pragma once
// The CBOR form of one operation as it travels inside the sync messages.
//
// Writing is canonical for our side: a map of 6 entries (plus "p" and "x"
// when present) in the order d, n, w, c, r, f, p, x, shortest heads, definite
// lengths. Reading is lenient where a phone may differ (tags, indefinite
// lengths, unknown keys, null for an absent "p" or "x") and strict about
// types; limits are not checked here but when the operation is applied.
#include "companion/sync/records.h"
#include "core/cbor/cbor.h"

namespace velkrin::companion::sync {

// Appends one operation to the encoder.
void encode_op(const Op& op, cbor::Encoder& out);

// Reads one operation at the decoder's position. The error names the key or
// type at fault.
cbor::Result<Op> decode_op(cbor::Decoder& in);

// Reads one field value (null, flag, integer, text or list of texts).
cbor::Result<FieldValue> decode_field_value(cbor::Decoder& in);

// A text (either length form) where the sync maps want one; what names it in
// the refusal ("key is a unsigned integer, not a text").
cbor::Result<std::string> read_text_only(cbor::Decoder& in, std::string_view what);

// Walks one map of either length form whose keys are texts (what names them
// in the refusal), calling on_entry(key, decoder) to read each value.
template <typename F>
cbor::Status walk_text_map(cbor::Decoder& in, std::string_view what, F&& on_entry) {
  return cbor::walk_map_entries(in, [&](cbor::Decoder& d) -> cbor::Status {
    auto key = read_text_only(d, what);
    if (!key) return std::unexpected(key.error());
    return on_entry(std::move(*key), d);
  });
}

}  // namespace velkrin::companion::sync
