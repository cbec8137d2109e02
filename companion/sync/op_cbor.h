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

}  // namespace velkrin::companion::sync
