#pragma once
// Builders for CBOR test bodies: small encoded items joined into maps and
// arrays, so that a table of cases reads as the values it sends.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "core/bytes.h"
#include "core/cbor/cbor.h"

namespace velkrin::testing::cb {

inline Bytes u(std::uint64_t v) { return cbor::Encoder().uint(v).take(); }
inline Bytes i(std::int64_t v) { return cbor::Encoder().int64(v).take(); }
inline Bytes t(std::string_view s) { return cbor::Encoder().text(s).take(); }
inline Bytes b(ByteView v) { return cbor::Encoder().bytes(v).take(); }
inline Bytes b(std::size_t n, std::uint8_t fill) { return b(Bytes(n, fill)); }
inline Bytes null() { return {0xF6}; }
inline Bytes undefined() { return {0xF7}; }
inline Bytes boolean(bool v) { return cbor::Encoder().boolean(v).take(); }

// An array of n small integers: the array form of an n-byte string.
inline Bytes byte_array(std::size_t n, std::uint8_t fill = 1) {
  cbor::Encoder e;
  e.array(n);
  for (std::size_t k = 0; k < n; ++k) e.uint(fill);
  return e.take();
}

inline Bytes array(std::initializer_list<Bytes> items) {
  cbor::Encoder e;
  e.array(items.size());
  for (const auto& it : items) e.raw(it);
  return e.take();
}

using Entry = std::pair<std::string, Bytes>;

inline Bytes map(std::initializer_list<Entry> entries) {
  cbor::Encoder e;
  e.map(entries.size());
  for (const auto& [k, v] : entries) e.key(k).raw(v);
  return e.take();
}

// A map from a list built at run time.
template <typename Range>
Bytes map_of(const Range& entries) {
  cbor::Encoder e;
  e.map(std::size(entries));
  for (const auto& [k, v] : entries) e.key(k).raw(v);
  return e.take();
}

}  // namespace velkrin::testing::cb
