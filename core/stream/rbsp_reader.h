#pragma once
// Bit-level reading of a NAL unit's payload (RBSP): emulation-prevention bytes
// removed, bits taken most significant first, Exp-Golomb numbers decoded.
// Every read is bounded by the bytes held; running out is an error value.
#include <cstddef>
#include <cstdint>
#include <expected>

#include "core/bytes.h"
#include "core/wire/protocol_error.h"

namespace velkrin::stream {

// Owns the unescaped bytes and a bit position from the first bit. Not shared
// between threads; cheap to move.
class RbspReader {
 public:
  RbspReader() = default;
  explicit RbspReader(Bytes rbsp) : data_(std::move(rbsp)) {}

  // The next bit, 0 or 1; 101 "rbsp: out of bits" at the end.
  std::expected<std::uint32_t, wire::ProtocolError> read_bit();
  // The next n bits (1 to 32), first bit most significant. When fewer are left
  // the reader ends up at the end and fails with "rbsp: out of bits"; n outside
  // 1..32 is a caller's mistake and fails with "rbsp: bad bit count".
  std::expected<std::uint32_t, wire::ProtocolError> read_bits(unsigned n);
  // ue(v): at most 31 leading zeros ("rbsp: ue too long" on the 32nd), so the
  // largest value is 2^32 - 2.
  std::expected<std::uint32_t, wire::ProtocolError> read_ue();
  // se(v): ue k mapped to (k + 1) / 2 for odd k and -(k / 2) for even k.
  std::expected<std::int32_t, wire::ProtocolError> read_se();
  // Moves past n bits without reading them; passing the end fails with
  // "rbsp: out of bits" and leaves the reader at the end.
  std::expected<void, wire::ProtocolError> skip_bits(std::size_t n);

  std::size_t bit_position() const { return pos_; }
  std::size_t bits_left() const { return data_.size() * 8 - pos_; }
  const Bytes& bytes() const { return data_; }

 private:
  Bytes data_;
  std::size_t pos_ = 0;
};

// Copies `payload` (a NAL unit after its 1- or 2-byte header), dropping each
// 0x03 that follows two or more zero bytes of the output; the zero count starts
// again after a dropped byte. Returns a reader at bit 0.
RbspReader unescape_rbsp(ByteView payload);

}  // namespace velkrin::stream
