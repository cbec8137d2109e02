/*
 * Converts bytes to and from hex, base64, base64url and base32 text. The encoders cut the bits
 * into 4, 5 or 6 bit digits and look each up in an alphabet string; the base64 and base32 decoders
 * use reverse tables built from those same strings at compile time, so an alphabet is changed in
 * one place. Both base64 forms share one encoder and one digit decoder and differ in alphabet and
 * padding. Decoders return nullopt on the first fault and never partial output; empty text decodes
 * to empty bytes.
 */
#include "core/encoding/encoding.h"

#include <array>
#include <cstdint>

namespace velkrin::encoding {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kB32[] = "abcdefghijklmnopqrstuvwxyz234567";

// Maps each byte value to its digit, or to -1 when it is not in the alphabet; 0 cannot mark a miss
// because it is the first digit. With fold_case a letter also fills its upper-case slot, so 'M'
// and 'm' both give 12 in base32. Base64 must not fold, since its two cases are different digits.
constexpr std::array<std::int8_t, 256> reverse_table(const char* alphabet, int n, bool fold_case) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(alphabet[i]);
    t[c] = static_cast<std::int8_t>(i);
    if (fold_case && c >= 'a' && c <= 'z') t[c - 'a' + 'A'] = static_cast<std::int8_t>(i);
  }
  return t;
}

constexpr auto kB64Rev = reverse_table(kB64, 64, false);
constexpr auto kB64UrlRev = reverse_table(kB64Url, 64, false);
constexpr auto kB32Rev = reverse_table(kB32, 32, true);

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string b64_encode(ByteView data, const char* alphabet, bool pad) {
  std::string out;
  // This is the padded length, with the group count rounded up: 4 bytes give 6 / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = data.size() - i;
  // One leftover byte fills two digits and two bytes fill three; the low bits of the last digit
  // stay zero, which the decoder insists on.
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes unpadded base64 digits; the caller has removed any padding.
std::optional<Bytes> b64_decode_digits(std::string_view text, const std::array<std::int8_t, 256>& rev) {
  // A lone last digit holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    // The cast keeps the index in 0 to 255 where char is signed.
    const int v = rev[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeping just the unwritten bits stops acc from growing and leaves the unused tail for the
      // final test. "Zh" is 25 and 33: acc 1633 yields byte 102, and the remaining 1 makes the
      // text refused.
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return std::nullopt;  // unused low bits must be zero
  return out;
}

}  // namespace

std::string hex_encode(ByteView data) {
  std::string out;
  out.resize(data.size() * 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  return out;
}

std::optional<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

std::string base64_encode(ByteView data) { return b64_encode(data, kB64, true); }

// Strips at most two '=' signs. In "Z===" the third one stays in the digits, where the table gives
// -1 and the text is refused.
std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return b64_decode_digits(text.substr(0, text.size() - pad), kB64Rev);
}

std::string base64url_encode(ByteView data) { return b64_encode(data, kB64Url, false); }

std::optional<Bytes> base64url_decode(std::string_view text) { return b64_decode_digits(text, kB64UrlRev); }

std::string base32_encode(ByteView data) {
  std::string out;
  out.reserve((data.size() * 8 + 4) / 5);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kB32[(acc >> bits) & 31];
    }
    acc &= (1u << bits) - 1;
  }
  // Shifts the leftover bits to the top of a last digit. For "f" (0x66) the first digit is 12,
  // 'm'; the remaining 110 becomes 11000, 24, 'y'.
  if (bits > 0) out += kB32[(acc << (5 - bits)) & 31];
  return out;
}

std::optional<Bytes> base32_decode(std::string_view text) {
  // Valid unpadded lengths leave 0, 2, 4, 5 or 7 characters in the last group.
  switch (text.size() % 8) {
    case 1:
    case 3:
    case 6:
      return std::nullopt;
    default:
      break;
  }
  Bytes out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    const int v = kB32Rev[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be zero, so one value has one spelling apart from case: "my" decodes to "f"
  // but "mz" leaves 1 and is refused.
  if (acc != 0) return std::nullopt;
  return out;
}

}  // namespace velkrin::encoding
