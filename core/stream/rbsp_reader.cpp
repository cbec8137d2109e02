/*
 * Strips the escape bytes from a NAL unit's payload, then reads bits and Exp-Golomb numbers from
 * the copy. read_ue is built on read_bit and read_bits, and read_se on read_ue, so they share one
 * position, pos_, which does not pass the end. A failed read does not restore the position.
 */
#include "core/stream/rbsp_reader.h"

namespace velkrin::stream {
namespace {

wire::ProtocolError out_of_bits() { return wire::error_new(wire::ErrorCode::MalformedFrame, "rbsp: out of bits"); }

}  // namespace

RbspReader unescape_rbsp(ByteView payload) {
  Bytes out;
  out.reserve(payload.size());
  unsigned zeros = 0;
  for (const std::uint8_t b : payload) {
    // Restarting the count matters for 00 00 03 00 00 03, which gives four zero bytes.
    if (zeros >= 2 && b == 0x03) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return RbspReader(std::move(out));
}

std::expected<std::uint32_t, wire::ProtocolError> RbspReader::read_bit() {
  if (pos_ >= data_.size() * 8) return std::unexpected(out_of_bits());
  // Position 10 is byte 1, shifted right by 5.
  const std::uint32_t bit = (data_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u;
  ++pos_;
  return bit;
}

std::expected<std::uint32_t, wire::ProtocolError> RbspReader::read_bits(unsigned n) {
  if (n == 0 || n > 32) return std::unexpected(wire::error_new(wire::ErrorCode::MalformedFrame, "rbsp: bad bit count"));
  if (n > bits_left()) {
    pos_ = data_.size() * 8;
    return std::unexpected(out_of_bits());
  }
  std::uint64_t v = 0;
  while (n > 0) {
    const unsigned offset = pos_ & 7;
    const unsigned avail = 8 - offset;
    const unsigned take = n < avail ? n : avail;
    // Takes what the current byte can give. Reading 8 bits at position 4 of a5 0f takes 5, then 0,
    // giving 0x50.
    const unsigned chunk = (data_[pos_ >> 3] >> (avail - take)) & ((1u << take) - 1);
    v = (v << take) | chunk;
    pos_ += take;
    n -= take;
  }
  return static_cast<std::uint32_t>(v);
}

std::expected<std::uint32_t, wire::ProtocolError> RbspReader::read_ue() {
  unsigned zeros = 0;
  while (true) {
    auto bit = read_bit();
    if (!bit) return std::unexpected(bit.error());
    if (*bit == 1) break;
    if (++zeros == 32) return std::unexpected(wire::error_new(wire::ErrorCode::MalformedFrame, "rbsp: ue too long"));
  }
  // read_bits refuses a count of 0, so the one-bit code ends here.
  if (zeros == 0) return 0u;
  auto suffix = read_bits(zeros);
  if (!suffix) return std::unexpected(suffix.error());
  // For 00111, two zeros and suffix 3 give 4 - 1 + 3 = 6.
  return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *suffix);
}

std::expected<std::int32_t, wire::ProtocolError> RbspReader::read_se() {
  auto k = read_ue();
  if (!k) return std::unexpected(k.error());
  // k <= 2^32 - 2, so both halves fit a signed 32-bit number.
  const std::int64_t half = (static_cast<std::int64_t>(*k) + 1) / 2;
  // k = 3 gives 2 and k = 4 gives -2.
  return static_cast<std::int32_t>((*k & 1u) ? half : -half);
}

std::expected<void, wire::ProtocolError> RbspReader::skip_bits(std::size_t n) {
  // Comparing before adding keeps a huge n from wrapping pos_.
  if (n > bits_left()) {
    pos_ = data_.size() * 8;
    return std::unexpected(out_of_bits());
  }
  pos_ += n;
  return {};
}

}  // namespace velkrin::stream
