#pragma once
// A strict CBOR codec for the bodies of our frames.
//
// Encoding writes definite lengths and the shortest head for every integer and
// length, so equal values always give equal bytes (the phone's encoder does the
// same, and tests compare bytes).
//
// Decoding reads untrusted input. It never allocates from a length it has not
// checked against the bytes present, keeps map keys as views into the input
// (limited to kScratchSize bytes), and spends one unit of a nesting budget per
// open map or array. Every failure is an Error with a short description; the
// frame layer prefixes it with "cbor: ".
//
// Message families describe a map body as a table of fields:
//
//   Ping p;
//   cbor::Decoder d(payload);
//   auto st = cbor::read_map(d, {cbor::required("n", p.n)});
//
// read_map walks the entries, reads recognised keys into their fields, refuses
// a recognised key given twice, skips unknown keys (their values must still be
// well-formed), and reports the first missing required field in table order.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/bytes.h"
#include "core/text/utf8.h"

namespace velkrin::cbor {

inline constexpr std::size_t kScratchSize = 4096;   // longest accepted map key
inline constexpr std::size_t kNestingBudget = 256;  // open maps and arrays at once

// A decoding failure: a description without the "cbor: " prefix.
struct Error {
  std::string what;
  bool operator==(const Error&) const = default;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string what) { return std::unexpected(Error{std::move(what)}); }

enum class Major : std::uint8_t {
  Unsigned = 0,
  Negative = 1,
  Bytes = 2,
  Text = 3,
  Array = 4,
  Map = 5,
  Tag = 6,
  Simple = 7,
};

std::string_view major_name(Major m);

// True when text is well-formed UTF-8 (no overlong forms, surrogates or values
// above U+10FFFF).
inline bool valid_utf8(std::string_view text) { return text::is_valid_utf8(text); }

// ---------------------------------------------------------------------------
// Encoding

class Encoder {
 public:
  // Most items are a few dozen bytes: one allocation up front rather than a
  // growth step every few bytes.
  Encoder() { out_.reserve(64); }
  // Continues an existing buffer (appends after its contents).
  explicit Encoder(Bytes buffer) : out_(std::move(buffer)) {}

  Encoder& uint(std::uint64_t v) { return head(0, v); }
  Encoder& int64(std::int64_t v);
  Encoder& bytes(ByteView b);
  Encoder& text(std::string_view s);
  Encoder& array(std::uint64_t count) { return head(4, count); }
  Encoder& map(std::uint64_t count) { return head(5, count); }
  Encoder& tag(std::uint64_t t) { return head(6, t); }
  Encoder& null();
  Encoder& boolean(bool b);
  // An already encoded item, copied as it is.
  Encoder& raw(ByteView item);

  // Conveniences for a map entry with a text key.
  Encoder& key(std::string_view k) { return text(k); }
  Encoder& optional_text(const std::optional<std::string>& s) { return s ? text(*s) : null(); }

  const Bytes& data() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  Encoder& head(std::uint8_t major, std::uint64_t arg);
  Bytes out_;
};

// ---------------------------------------------------------------------------
// Decoding

class Decoder {
 public:
  explicit Decoder(ByteView input) : in_(input) {}
  // The decoder keeps a view: a temporary buffer would dangle.
  explicit Decoder(Bytes&&) = delete;

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return in_.size() - pos_; }
  std::size_t depth() const { return depth_; }

  // Skips tags and tells the major type of the next item without consuming it.
  Result<Major> peek();
  // Skips tags; consumes and gives true for null or undefined, else consumes nothing.
  Result<bool> read_null();

  // Unsigned integer up to max; tag 2 bignums (at most 16 bytes) are read as
  // integers when the value fits. Negative integers and tag 3 fail.
  Result<std::uint64_t> read_uint(std::uint64_t max = UINT64_MAX);
  // Signed 64-bit integer (major 0 or 1, or a bignum of either sign that fits).
  Result<std::int64_t> read_int();
  Result<bool> read_bool();
  // Text string, definite or indefinite, valid UTF-8.
  Result<std::string> read_text();
  // Byte string, definite or indefinite, or an array of integers each below 256.
  Result<Bytes> read_bytes();
  // As read_bytes, with exactly out.size() bytes.
  Status read_fixed(std::span<std::uint8_t> out);
  // A map key: a definite text or byte string of at most kScratchSize bytes,
  // as a view into the input.
  Result<std::string_view> read_key();
  // Consumes one well-formed item of any kind.
  Status skip();

  // Opening a container: skips tags, expects the container, takes one unit of
  // the nesting budget. Gives the entry count, or nullopt for indefinite length.
  // Every successful enter_* must be paired with leave().
  Result<std::optional<std::uint64_t>> enter_map();
  Result<std::optional<std::uint64_t>> enter_array();
  void leave() {
    if (depth_ > 0) --depth_;
  }
  // Inside an indefinite container: consumes the break byte if it is next.
  Result<bool> read_break();

 private:
  struct Head {
    Major major;
    std::uint8_t info;  // additional information (low five bits)
    std::uint64_t arg;  // value, length or count; simple value or float bits
    bool indefinite;    // 31 in a string or container, or the break byte
  };
  Result<Head> read_head();
  Result<Head> read_head_skipping_tags();
  Status enter(Major m, Result<std::optional<std::uint64_t>>& out);
  Result<std::uint64_t> read_bignum_magnitude();
  // The string of head h, either length form, appended to out_text or out_bytes when given.
  Status take_string(const Head& h, std::string* out_text, Bytes* out_bytes);
  Status take_string_bytes(std::uint64_t len, bool text, std::string* out_text, Bytes* out_bytes);

  ByteView in_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

// Reads an integer into a field of the given width.
Status read_value(Decoder& d, std::uint8_t& out);
Status read_value(Decoder& d, std::uint16_t& out);
Status read_value(Decoder& d, std::uint32_t& out);
Status read_value(Decoder& d, std::uint64_t& out);
Status read_value(Decoder& d, std::int64_t& out);
Status read_value(Decoder& d, bool& out);
Status read_value(Decoder& d, std::string& out);
Status read_value(Decoder& d, Bytes& out);
template <std::size_t N>
Status read_value(Decoder& d, std::array<std::uint8_t, N>& out) {
  return d.read_fixed(out);
}

// ---------------------------------------------------------------------------
// Map bodies

enum class Presence : std::uint8_t { Required, Optional };

// One recognised key of a map: where its value goes and how it is read.
struct Field {
  std::string_view name;
  Presence presence;
  void* target;
  Status (*read)(Decoder&, void*);
};

// A required field read with read_value (found by overload or argument-
// dependent lookup, so a family can add read_value for its own types).
template <typename T>
Field required(std::string_view name, T& out) {
  return {name, Presence::Required, &out, +[](Decoder& d, void* p) -> Status {
            return read_value(d, *static_cast<T*>(p));
          }};
}

// An optional field: absent, null or undefined leave it empty.
template <typename T>
Field optional(std::string_view name, std::optional<T>& out) {
  return {name, Presence::Optional, &out, +[](Decoder& d, void* p) -> Status {
            auto& o = *static_cast<std::optional<T>*>(p);
            auto is_null = d.read_null();
            if (!is_null) return std::unexpected(is_null.error());
            if (*is_null) {
              o.reset();
              return {};
            }
            T v{};
            if (auto st = read_value(d, v); !st) return st;
            o = std::move(v);
            return {};
          }};
}

// An optional field with a default: absent, null or undefined keep the value
// that out holds before decoding.
template <typename T>
Field defaulted(std::string_view name, T& out) {
  return {name, Presence::Optional, &out, +[](Decoder& d, void* p) -> Status {
            auto is_null = d.read_null();
            if (!is_null) return std::unexpected(is_null.error());
            if (*is_null) return {};
            return read_value(d, *static_cast<T*>(p));
          }};
}

// A field read by the caller's own callable fn(Decoder&) -> Status, which must
// consume exactly the value. fn must outlive the read_map call.
template <typename F>
Field required_with(std::string_view name, F& fn) {
  return {name, Presence::Required, &fn, +[](Decoder& d, void* p) -> Status { return (*static_cast<F*>(p))(d); }};
}

// As required_with for an optional field; null and undefined count as absent
// and do not reach fn.
template <typename F>
Field optional_with(std::string_view name, F& fn) {
  return {name, Presence::Optional, &fn, +[](Decoder& d, void* p) -> Status {
            auto is_null = d.read_null();
            if (!is_null) return std::unexpected(is_null.error());
            if (*is_null) return {};
            return (*static_cast<F*>(p))(d);
          }};
}

// Reads one map (definite or indefinite) at the decoder's position into the
// fields; at most 64 fields. Failures: not a map, a bad key, a field's own
// failure, duplicate field "k", missing field "k".
Status read_map(Decoder& d, std::span<const Field> fields);
inline Status read_map(Decoder& d, std::initializer_list<Field> fields) {
  return read_map(d, std::span<const Field>(fields.begin(), fields.size()));
}

namespace detail {

// The items of a map or array just entered with count (nullopt: indefinite,
// up to its break), then leave(). on_item reads one item (a map entry's key
// and value).
template <typename F>
Status walk_entered(Decoder& d, std::optional<std::uint64_t> count, F& on_item) {
  for (std::uint64_t i = 0; !count || i < *count; ++i) {
    if (!count) {
      auto brk = d.read_break();
      if (!brk) return std::unexpected(brk.error());
      if (*brk) break;
    }
    if (Status st = on_item(d); !st) return st;
  }
  d.leave();
  return {};
}

}  // namespace detail

// Walks one map (definite or indefinite), calling on_entry(decoder) for every
// entry; on_entry reads both the key and the value. For maps whose keys follow
// rules of their own.
template <typename F>
Status walk_map_entries(Decoder& d, F&& on_entry) {
  auto count = d.enter_map();
  if (!count) return std::unexpected(count.error());
  return detail::walk_entered(d, *count, on_entry);
}

// Walks one map, calling on_entry(key, decoder) for every entry; on_entry must
// consume the value. For maps whose keys are not a fixed table.
template <typename F>
Status walk_map(Decoder& d, F&& on_entry) {
  return walk_map_entries(d, [&on_entry](Decoder& e) -> Status {
    auto key = e.read_key();
    if (!key) return std::unexpected(key.error());
    return on_entry(*key, e);
  });
}

// Why a map meant to hold one entry does not.
enum class OneEntryFault { not_one, empty, more };

// An enum written as a one-entry map, {"word": anything}: read_word(decoder)
// reads the key into the result, the value is skipped. A map of another size
// fails with fault(OneEntryFault): a definite length other than one
// (not_one), or an indefinite map that is empty or goes on.
template <typename ReadWord, typename Fault>
auto read_one_entry_map(Decoder& d, ReadWord&& read_word, Fault&& fault) -> decltype(read_word(d)) {
  auto count = d.enter_map();
  if (!count) return std::unexpected(count.error());
  if (*count && **count != 1) return fault(OneEntryFault::not_one);
  if (!*count) {
    auto brk = d.read_break();
    if (!brk) return std::unexpected(brk.error());
    if (*brk) return fault(OneEntryFault::empty);
  }
  auto word = read_word(d);
  if (!word) return word;
  if (auto st = d.skip(); !st) return std::unexpected(st.error());
  if (!*count) {
    auto brk = d.read_break();
    if (!brk) return std::unexpected(brk.error());
    if (!*brk) return fault(OneEntryFault::more);
  }
  d.leave();
  return word;
}

// Reads one array (definite or indefinite), calling on_element(decoder) for each
// element; on_element must consume it.
template <typename F>
Status read_array(Decoder& d, F&& on_element) {
  auto count = d.enter_array();
  if (!count) return std::unexpected(count.error());
  return detail::walk_entered(d, *count, on_element);
}

// Checks that input holds one or more well-formed items from its start up to
// the end of the first one; trailing bytes are not examined.
Status check_well_formed(ByteView input);

}  // namespace velkrin::cbor
