/*
 * Writes CBOR items into a growing buffer and reads them back from a byte view. Each item starts
 * with a head holding a major type and an argument; Encoder::head writes it and Decoder::read_head
 * parses it, and the typed readers build on that. The decoder's shared state is pos_, which moves
 * forward through the input, and depth_, which limits nesting. Lengths are checked against the
 * remaining bytes before use. A failed read can leave pos_ partway through an item, so decoding
 * should stop at the first error. read_map sits on top and fills fields by name.
 */
#include "core/cbor/cbor.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

namespace velkrin::cbor {

std::string_view major_name(Major m) {
  switch (m) {
    case Major::Unsigned: return "unsigned integer";
    case Major::Negative: return "negative integer";
    case Major::Bytes: return "byte string";
    case Major::Text: return "text string";
    case Major::Array: return "array";
    case Major::Map: return "map";
    case Major::Tag: return "tag";
    case Major::Simple: return "simple value";
  }
  // Reached only for a value outside the enumeration, as a head's three bits always give one of
  // the cases above.
  return "item";
}

// ---------------------------------------------------------------------------
// Encoder

Encoder& Encoder::head(std::uint8_t major, std::uint64_t arg) {
  // The major type takes the top three bits and the low five hold the argument or say how many
  // bytes follow it. The shortest form is chosen: 23 fits in the head, 24 needs one more byte, and
  // 500 as an unsigned integer becomes 19 01 F4, big-endian.
  const auto m = static_cast<std::uint8_t>(major << 5);
  if (arg < 24) {
    out_.push_back(static_cast<std::uint8_t>(m | arg));
  } else if (arg <= 0xFF) {
    out_.push_back(m | 24);
    out_.push_back(static_cast<std::uint8_t>(arg));
  } else if (arg <= 0xFFFF) {
    out_.push_back(m | 25);
    for (int s = 8; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(arg >> s));
  } else if (arg <= 0xFFFFFFFFu) {
    out_.push_back(m | 26);
    for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(arg >> s));
  } else {
    out_.push_back(m | 27);
    for (int s = 56; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(arg >> s));
  }
  return *this;
}

// CBOR stores a negative number as -1 - v, and in two's complement that is the bitwise complement.
// For -500 the argument is 499, giving 39 01 F3.
Encoder& Encoder::int64(std::int64_t v) {
  if (v >= 0) return head(0, static_cast<std::uint64_t>(v));
  // -1 - v without overflow for INT64_MIN.
  return head(1, ~static_cast<std::uint64_t>(v));
}

// The length in the head counts bytes, not characters, and the same goes for text().
Encoder& Encoder::bytes(ByteView b) {
  head(2, b.size());
  out_.insert(out_.end(), b.begin(), b.end());
  return *this;
}

Encoder& Encoder::text(std::string_view s) {
  head(3, s.size());
  const auto b = as_bytes(s);
  out_.insert(out_.end(), b.begin(), b.end());
  return *this;
}

Encoder& Encoder::null() {
  out_.push_back(0xF6);
  return *this;
}

Encoder& Encoder::boolean(bool b) {
  out_.push_back(b ? 0xF5 : 0xF4);
  return *this;
}

// Copied without any check. The caller must pass complete encoded items, or the counts of an
// enclosing array or map no longer match.
Encoder& Encoder::raw(ByteView item) {
  out_.insert(out_.end(), item.begin(), item.end());
  return *this;
}

// ---------------------------------------------------------------------------
// Decoder

namespace {

// Major type 7 with all five low bits set: 7 * 32 + 31 = 255. It ends an item of indefinite
// length.
constexpr std::uint8_t kBreak = 0xFF;

std::unexpected<Error> end_of_input() { return fail("unexpected end of input"); }

std::unexpected<Error> wrong_type(Major found, std::string_view expected) {
  return fail(fmt::format("invalid type: {}, expected {}", major_name(found), expected));
}

std::string_view simple_name(std::uint8_t info, std::uint64_t arg) {
  // Tested first because a float's argument holds its raw bits, which could happen to equal 20 and
  // be named a boolean.
  if (info >= 25 && info <= 27) return "float";
  switch (arg) {
    case 20:
    case 21: return "boolean";
    case 22: return "null";
    case 23: return "undefined";
    default: return "simple value";
  }
}

}  // namespace

Result<Decoder::Head> Decoder::read_head() {
  if (pos_ >= in_.size()) return end_of_input();
  const std::uint8_t b = in_[pos_++];
  Head h{static_cast<Major>(b >> 5), static_cast<std::uint8_t>(b & 0x1F), 0, false};
  if (h.info < 24) {
    h.arg = h.info;
  } else if (h.info <= 27) {
    // 24, 25, 26 and 27 stand for 1, 2, 4 and 8 following bytes. With 19 01 F4, info is 25, so two
    // bytes are joined to 0x01F4 = 500. Longer forms than needed are accepted for integers, so 18
    // 05 reads as 5.
    const std::size_t n = std::size_t{1} << (h.info - 24);
    if (remaining() < n) return end_of_input();
    for (std::size_t i = 0; i < n; ++i) h.arg = (h.arg << 8) | in_[pos_ + i];
    pos_ += n;
    // Values below 32 are not allowed in the two-byte form, so true can be written F5 but not F8
    // 15.
    if (h.major == Major::Simple && h.info == 24 && h.arg < 32) return fail("invalid simple value encoding");
  } else if (h.info <= 30) {
    return fail("reserved additional information");
  } else {
    // Integers and tags have no indefinite form. For the other types arg stays 0 and callers must
    // look at indefinite before they use it.
    switch (h.major) {
      case Major::Bytes:
      case Major::Text:
      case Major::Array:
      case Major::Map:
      case Major::Simple:  // the break byte
        h.indefinite = true;
        break;
      default:
        return fail(fmt::format("indefinite length not allowed for {}", major_name(h.major)));
    }
  }
  return h;
}

Result<Decoder::Head> Decoder::read_head_skipping_tags() {
  // Iterative, so that long chains of tags cannot exhaust the stack.
  for (;;) {
    auto h = read_head();
    if (!h) return h;
    if (h->major != Major::Tag) return h;
  }
}

// Reports the type of the next item while leaving its head unread. Tags in front are consumed, so
// pos_ then stands on the item itself.
Result<Major> Decoder::peek() {
  for (;;) {
    if (pos_ >= in_.size()) return end_of_input();
    const auto m = static_cast<Major>(in_[pos_] >> 5);
    if (m != Major::Tag) return m;
    if (auto h = read_head(); !h) return std::unexpected(h.error());
  }
}

Result<bool> Decoder::read_null() {
  auto m = peek();
  if (!m) return std::unexpected(m.error());
  // Safe to index, as a successful peek() means a byte is present. Null and undefined both count
  // as null; any other item stays in place for the next read.
  if (in_[pos_] == 0xF6 || in_[pos_] == 0xF7) {
    ++pos_;
    return true;
  }
  return false;
}

Result<std::uint64_t> Decoder::read_bignum_magnitude() {
  // The tag's content: a byte string (either length form) of at most 16 bytes,
  // big-endian. Gives an error when the value needs more than 64 bits.
  auto h = read_head();
  // Read without skipping tags, so the byte string must follow the bignum tag directly.
  if (!h) return std::unexpected(h.error());
  if (h->major != Major::Bytes) return fail(fmt::format("invalid bignum: {}", major_name(h->major)));
  std::uint64_t value = 0;
  std::size_t total = 0;
  bool overflow = false;
  auto take = [&](std::uint64_t len) -> Status {
    // The length is compared with the remaining input first, which keeps both the sum and the cast
    // below from overflowing.
    if (len > remaining()) return end_of_input();
    total += static_cast<std::size_t>(len);
    if (total > 16) return fail("bignum longer than 16 bytes");
    for (std::size_t i = 0; i < len; ++i) {
      // Shifting out a non-zero top byte means the value needs more than 64 bits.
      if (value > (UINT64_MAX >> 8)) overflow = true;
      value = (value << 8) | in_[pos_ + i];
    }
    pos_ += static_cast<std::size_t>(len);
    return {};
  };
  if (!h->indefinite) {
    if (auto st = take(h->arg); !st) return std::unexpected(st.error());
  } else {
    for (;;) {
      if (pos_ >= in_.size()) return end_of_input();
      if (in_[pos_] == kBreak) {
        ++pos_;
        break;
      }
      auto c = read_head();
      if (!c) return std::unexpected(c.error());
      if (c->major != Major::Bytes || c->indefinite) return fail("invalid chunk in indefinite byte string");
      if (auto st = take(c->arg); !st) return std::unexpected(st.error());
    }
  }
  if (overflow) return fail("integer out of range");
  return value;
}

// Accepts a plain unsigned integer or a tag 2 bignum, so C2 42 01 00 reads as 256. max is
// inclusive.
Result<std::uint64_t> Decoder::read_uint(std::uint64_t max) {
  for (;;) {
    auto h = read_head();
    if (!h) return std::unexpected(h.error());
    std::uint64_t v;
    if (h->major == Major::Tag) {
      if (h->arg == 3) return fail("invalid type: negative bignum, expected unsigned integer");
      // The loop goes round again to read what the tag encloses, so a bignum inside another tag is
      // still recognised.
      if (h->arg != 2) continue;  // other tags are transparent
      auto big = read_bignum_magnitude();
      if (!big) return big;
      v = *big;
    } else if (h->major == Major::Unsigned) {
      v = h->arg;
    } else if (h->major == Major::Simple) {
      return fail(fmt::format("invalid type: {}, expected unsigned integer", simple_name(h->info, h->arg)));
    } else {
      return wrong_type(h->major, "unsigned integer");
    }
    if (v > max) return fail(fmt::format("invalid value: integer {} out of range (max {})", v, max));
    return v;
  }
}

// Both signs share one limit: a magnitude of INT64_MAX gives either INT64_MAX or, as a negative
// item, -1 - INT64_MAX = INT64_MIN. Tag 3 marks a negative bignum with the same -1 - n meaning.
Result<std::int64_t> Decoder::read_int() {
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  for (;;) {
    auto h = read_head();
    if (!h) return std::unexpected(h.error());
    bool negative;
    std::uint64_t magnitude;
    if (h->major == Major::Tag) {
      if (h->arg != 2 && h->arg != 3) continue;
      negative = h->arg == 3;
      auto big = read_bignum_magnitude();
      if (!big) return std::unexpected(big.error());
      magnitude = *big;
    } else if (h->major == Major::Unsigned || h->major == Major::Negative) {
      negative = h->major == Major::Negative;
      magnitude = h->arg;
    } else if (h->major == Major::Simple) {
      return fail(fmt::format("invalid type: {}, expected integer", simple_name(h->info, h->arg)));
    } else {
      return wrong_type(h->major, "integer");
    }
    if (magnitude > kMax) return fail("invalid value: integer out of range for i64");
    // A negative item encodes -1 - magnitude, which is at least INT64_MIN here.
    return negative ? -1 - static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  }
}

Result<bool> Decoder::read_bool() {
  auto h = read_head_skipping_tags();
  if (!h) return std::unexpected(h.error());
  // The info test keeps floats out: F9 00 15 is a half-precision float whose raw bits equal 21,
  // the code for true.
  if (h->major == Major::Simple && h->info < 24 && (h->arg == 20 || h->arg == 21)) return h->arg == 21;
  if (h->major == Major::Simple) return fail(fmt::format("invalid type: {}, expected boolean", simple_name(h->info, h->arg)));
  return wrong_type(h->major, "boolean");
}

Status Decoder::take_string_bytes(std::uint64_t len, bool text, std::string* out_text, Bytes* out_bytes) {
  // Comparing before the cast matters where size_t is narrower than 64 bits, as a huge length
  // would otherwise be cut down to one that seems to fit.
  if (len > remaining()) return end_of_input();
  const auto n = static_cast<std::size_t>(len);
  const auto* p = in_.data() + pos_;
  // Checked for each chunk by itself, so a character split across two chunks is refused even if
  // the joined text would be valid. It runs without an output too, which means skip() also rejects
  // bad text.
  if (text && !valid_utf8(std::string_view(reinterpret_cast<const char*>(p), n))) return fail("invalid UTF-8 in text string");
  if (out_text) out_text->append(reinterpret_cast<const char*>(p), n);
  if (out_bytes) out_bytes->insert(out_bytes->end(), p, p + n);
  pos_ += n;
  return {};
}

Status Decoder::take_string(const Head& h, std::string* out_text, Bytes* out_bytes) {
  const bool text = h.major == Major::Text;
  if (!h.indefinite) return take_string_bytes(h.arg, text, out_text, out_bytes);
  // An indefinite string is a row of definite chunks of the same type, ended by a break. Nested
  // indefinite chunks and tags between chunks are refused. Chunks are appended, so the caller
  // passes an empty output.
  for (;;) {
    if (pos_ >= in_.size()) return end_of_input();
    if (in_[pos_] == kBreak) {
      ++pos_;
      return {};
    }
    auto c = read_head();
    if (!c) return std::unexpected(c.error());
    if (c->major != h.major || c->indefinite)
      return fail(fmt::format("invalid chunk in indefinite {}", major_name(h.major)));
    if (auto st = take_string_bytes(c->arg, text, out_text, out_bytes); !st) return st;
  }
}

Result<std::string> Decoder::read_text() {
  auto h = read_head_skipping_tags();
  if (!h) return std::unexpected(h.error());
  if (h->major != Major::Text) {
    if (h->major == Major::Simple) return fail(fmt::format("invalid type: {}, expected text string", simple_name(h->info, h->arg)));
    return wrong_type(h->major, "text string");
  }
  std::string out;
  if (auto st = take_string(*h, &out, nullptr); !st) return std::unexpected(st.error());
  return out;
}

Result<Bytes> Decoder::read_bytes() {
  auto h = read_head_skipping_tags();
  if (!h) return std::unexpected(h.error());
  Bytes out;
  if (h->major == Major::Bytes) {
    if (auto st = take_string(*h, nullptr, &out); !st) return std::unexpected(st.error());
    return out;
  }
  if (h->major == Major::Array) {
    // The array form of a byte string: each element an integer below 256.
    if (depth_ >= kNestingBudget) return fail("nesting limit exceeded");
    ++depth_;
    if (!h->indefinite) {
      // Each element takes at least one byte, so a larger count cannot be met. Testing it first
      // also keeps reserve() from allocating more than the input could fill.
      if (h->arg > remaining()) return end_of_input();
      out.reserve(static_cast<std::size_t>(h->arg));
    }
    for (std::uint64_t i = 0; h->indefinite || i < h->arg; ++i) {
      if (h->indefinite) {
        if (pos_ >= in_.size()) return end_of_input();
        if (in_[pos_] == kBreak) {
          ++pos_;
          break;
        }
      }
      // Goes through read_uint, so a value of 256 or more is an error, not cut to its low byte.
      auto v = read_uint(255);
      if (!v) return std::unexpected(v.error());
      out.push_back(static_cast<std::uint8_t>(*v));
    }
    --depth_;
    return out;
  }
  if (h->major == Major::Simple) return fail(fmt::format("invalid type: {}, expected byte string", simple_name(h->info, h->arg)));
  return wrong_type(h->major, "byte string");
}

// The length must match exactly, with no padding or cutting. out is written only after that check,
// so it is unchanged on failure.
Status Decoder::read_fixed(std::span<std::uint8_t> out) {
  auto b = read_bytes();
  if (!b) return std::unexpected(b.error());
  if (b->size() != out.size()) return fail(fmt::format("invalid length {}, expected {} bytes", b->size(), out.size()));
  std::memcpy(out.data(), b->data(), out.size());
  return {};
}

// Returns a view into the input instead of a copy, so the key is valid only while those bytes
// live. Byte strings are accepted as keys too, without a UTF-8 check.
Result<std::string_view> Decoder::read_key() {
  auto h = read_head_skipping_tags();
  if (!h) return std::unexpected(h.error());
  if (h->major != Major::Text && h->major != Major::Bytes) {
    if (h->major == Major::Simple) return fail(fmt::format("invalid key: {}", simple_name(h->info, h->arg)));
    return fail(fmt::format("invalid key: {}", major_name(h->major)));
  }
  // Chunks do not lie next to each other in the input, so no single view could cover them.
  if (h->indefinite) return fail("invalid key: indefinite-length string");
  if (h->arg > kScratchSize) return fail(fmt::format("key of {} bytes is too long", h->arg));
  if (h->arg > remaining()) return end_of_input();
  const auto n = static_cast<std::size_t>(h->arg);
  std::string_view key(reinterpret_cast<const char*>(in_.data() + pos_), n);
  if (h->major == Major::Text && !valid_utf8(key)) return fail("invalid UTF-8 in key");
  pos_ += n;
  return key;
}

Status Decoder::enter(Major m, Result<std::optional<std::uint64_t>>& out) {
  auto h = read_head_skipping_tags();
  if (!h) return std::unexpected(h.error());
  if (h->major != m) {
    if (h->major == Major::Simple)
      return fail(fmt::format("invalid type: {}, expected {}", simple_name(h->info, h->arg), major_name(m)));
    return wrong_type(h->major, major_name(m));
  }
  if (depth_ >= kNestingBudget) return fail("nesting limit exceeded");
  if (!h->indefinite) {
    // Every entry needs at least one byte (two for a map entry).
    const std::uint64_t per = m == Major::Map ? 2 : 1;
    // Dividing the remaining bytes avoids the overflow that doubling a huge map count could cause.
    // With 5 bytes left a map may claim at most 2 entries.
    if (h->arg > remaining() / per) return end_of_input();
  }
  ++depth_;
  // nullopt tells the caller that there is no count and that the entries run until read_break()
  // returns true.
  out = h->indefinite ? std::nullopt : std::optional<std::uint64_t>(h->arg);
  return {};
}

Result<std::optional<std::uint64_t>> Decoder::enter_map() {
  Result<std::optional<std::uint64_t>> out{std::nullopt};
  if (auto st = enter(Major::Map, out); !st) return std::unexpected(st.error());
  return out;
}

Result<std::optional<std::uint64_t>> Decoder::enter_array() {
  Result<std::optional<std::uint64_t>> out{std::nullopt};
  if (auto st = enter(Major::Array, out); !st) return std::unexpected(st.error());
  return out;
}

// Takes the byte only if it is a break; otherwise the next item is left whole for the following
// read.
Result<bool> Decoder::read_break() {
  if (pos_ >= in_.size()) return end_of_input();
  if (in_[pos_] == kBreak) {
    ++pos_;
    return true;
  }
  return false;
}

// Passes over one complete item, calling itself for the contents of arrays and maps. The nesting
// budget bounds that recursion, and tags are dropped in a loop. Map keys may be of any type here,
// and repeated ones are not noticed.
Status Decoder::skip() {
  auto h = read_head_skipping_tags();
  if (!h) return std::unexpected(h.error());
  switch (h->major) {
    case Major::Unsigned:
    case Major::Negative:
      return {};
    case Major::Bytes:
    case Major::Text:
      return take_string(*h, nullptr, nullptr);
    case Major::Array:
    case Major::Map: {
      if (depth_ >= kNestingBudget) return fail("nesting limit exceeded");
      ++depth_;
      const std::uint64_t per = h->major == Major::Map ? 2 : 1;
      if (!h->indefinite) {
        if (h->arg > remaining() / per) return end_of_input();
        // The product cannot overflow, as the check above limits it to the number of bytes left.
        for (std::uint64_t i = 0; i < h->arg * per; ++i)
          if (auto st = skip(); !st) return st;
      } else {
        for (;;) {
          auto brk = read_break();
          if (!brk) return std::unexpected(brk.error());
          if (*brk) break;
          // A break is looked for only between whole entries. In BF 01 FF the key 1 has no value,
          // so the second skip() meets the break and fails.
          for (std::uint64_t i = 0; i < per; ++i)
            if (auto st = skip(); !st) return st;
        }
      }
      --depth_;
      return {};
    }
    case Major::Simple:
      // Only the break byte makes a simple item indefinite, and one that arrives here closes
      // nothing.
      if (h->indefinite) return fail("unexpected break");
      return {};
    case Major::Tag:
      break;  // tags were skipped above
  }
  return {};
}

// ---------------------------------------------------------------------------
// Values and maps

namespace {

// Passing the target type's maximum makes the cast lossless: 256 for a uint8_t is an error and
// does not become 0. out keeps its old value on failure.
template <typename T>
Status read_unsigned_into(Decoder& d, T& out) {
  auto v = d.read_uint(std::numeric_limits<T>::max());
  if (!v) return std::unexpected(v.error());
  out = static_cast<T>(*v);
  return {};
}

}  // namespace

Status read_value(Decoder& d, std::uint8_t& out) { return read_unsigned_into(d, out); }
Status read_value(Decoder& d, std::uint16_t& out) { return read_unsigned_into(d, out); }
Status read_value(Decoder& d, std::uint32_t& out) { return read_unsigned_into(d, out); }
Status read_value(Decoder& d, std::uint64_t& out) { return read_unsigned_into(d, out); }

Status read_value(Decoder& d, std::int64_t& out) {
  auto v = d.read_int();
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}

Status read_value(Decoder& d, bool& out) {
  auto v = d.read_bool();
  if (!v) return std::unexpected(v.error());
  out = *v;
  return {};
}

Status read_value(Decoder& d, std::string& out) {
  auto v = d.read_text();
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

Status read_value(Decoder& d, Bytes& out) {
  auto v = d.read_bytes();
  if (!v) return std::unexpected(v.error());
  out = std::move(*v);
  return {};
}

Status read_map(Decoder& d, std::span<const Field> fields) {
  // seen has one bit per field, and shifting a 64-bit value by 64 or more would be undefined.
  if (fields.size() > 64) return fail("too many fields");
  std::uint64_t seen = 0;
  Status st = walk_map(d, [&](std::string_view key, Decoder& dec) -> Status {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != key) continue;
      const std::uint64_t bit = std::uint64_t{1} << i;
      // Checked before reading, so a repeated key cannot overwrite the value already stored.
      if (seen & bit) return fail(fmt::format("duplicate field \"{}\"", key));
      seen |= bit;
      // The field's name goes in front of the inner message, so nested maps read this way give the
      // path to the failing field.
      if (Status r = fields[i].read(dec, fields[i].target); !r)
        return fail(fmt::format("field \"{}\": {}", key, r.error().what));
      return {};
    }
    // An unknown key is ignored, but its value must still be skipped for the next key to be found.
    return dec.skip();
  });
  if (!st) return st;
  // Required fields can be judged only after the whole map, since keys may come in any order. By
  // then the targets of the fields that were present are already written, so a caller should not
  // use them after an error.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].presence == Presence::Required && !(seen & (std::uint64_t{1} << i)))
      return fail(fmt::format("missing field \"{}\"", fields[i].name));
  }
  return {};
}

// Walks a single item and keeps nothing of it; bytes after that item are not examined.
Status check_well_formed(ByteView input) {
  Decoder d(input);
  return d.skip();
}

}  // namespace velkrin::cbor
