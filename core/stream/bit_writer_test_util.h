#pragma once
// Test-only: builds bitstreams bit by bit, so that tests can state exactly
// which fields a parameter set holds, including values no encoder writes.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/testing/test_util.h"

namespace velkrin::stream::testing {

class BitWriter {
 public:
  // The low n bits of v (n up to 64), most significant first.
  BitWriter& bits(std::uint64_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) bit((v >> i) & 1u);
    return *this;
  }
  BitWriter& bit(bool b) {
    if (used_ % 8 == 0) out_.push_back(0);
    if (b) out_.back() |= static_cast<std::uint8_t>(0x80u >> (used_ % 8));
    ++used_;
    return *this;
  }
  BitWriter& zeros(unsigned n) { return bits(0, n); }
  // ue(v) for any v below 2^33 - 1, beyond what a reader must accept.
  BitWriter& ue(std::uint64_t v) {
    const std::uint64_t code = v + 1;
    unsigned len = 0;
    while ((code >> len) > 1) ++len;
    zeros(len);
    return bits(code, len + 1);
  }
  BitWriter& se(std::int64_t v) { return ue(v > 0 ? 2 * static_cast<std::uint64_t>(v) - 1 : 2 * static_cast<std::uint64_t>(-v)); }
  // rbsp_trailing_bits: a stop bit, then zeros to the byte boundary.
  BitWriter& trailing() {
    bit(true);
    while (used_ % 8 != 0) bit(false);
    return *this;
  }
  std::size_t size_bits() const { return used_; }
  // The bytes so far; a partial last byte is padded with zero bits.
  const Bytes& bytes() const { return out_; }

 private:
  Bytes out_;
  std::size_t used_ = 0;
};

// Inserts emulation-prevention bytes: 0x03 after two zero bytes whenever the
// next byte is 0x00 to 0x03 (and at the end after two zeros).
inline Bytes escape_rbsp(ByteView rbsp) {
  Bytes out;
  unsigned zeros = 0;
  for (const std::uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(0x03);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  if (zeros >= 2) out.push_back(0x03);
  return out;
}

// A NAL unit: its header bytes, then the escaped payload.
inline Bytes make_nal(std::initializer_list<std::uint8_t> header, ByteView rbsp) {
  Bytes out(header);
  append(out, escape_rbsp(rbsp));
  return out;
}

// The units joined with 4-byte start codes.
inline Bytes make_annexb(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& u : units) {
    append(out, Bytes{0, 0, 0, 1});
    append(out, u);
  }
  return out;
}

// Bytes from a text of '0' and '1' (other characters ignored), zero-padded.
inline Bytes bits_from_text(std::string_view text) {
  BitWriter w;
  for (const char c : text) {
    if (c == '0' || c == '1') w.bit(c == '1');
  }
  return w.bytes();
}

// Hex with spaces for readability ("00 00 01 67").
inline Bytes unhex_spaced(std::string_view text) {
  std::string s(text);
  std::erase(s, ' ');
  return velkrin::testing::unhex(s);
}

}  // namespace velkrin::stream::testing
