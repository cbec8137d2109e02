#pragma once
// The fixed context labels that keep each derivation of the protocol apart.
// Their bytes are part of what the phone and the PC agree on: changing one
// breaks every paired phone (device ids, pairing, security words) or, for the
// file id labels, the resumption of a half-sent file. Never change them.
#include <string_view>

namespace velkrin::pairing {

// SHA-256 prefix of the device id.
inline constexpr std::string_view kDeviceIdLabel = "velkrin device id v1";
// Start of the Noise prologue, before the 8 preamble bytes.
inline constexpr std::string_view kNoisePrologueLabel = "velkrin prologue v1";
// CPace channel identifier (CI).
inline constexpr std::string_view kCpaceChannelLabel = "velkrin cpace v1";
// HKDF info of the two CPace confirmation keys: the phone's, then the PC's.
inline constexpr std::string_view kCpaceConfirmInitiatorLabel = "velkrin cpace confirm a v1";
inline constexpr std::string_view kCpaceConfirmResponderLabel = "velkrin cpace confirm b v1";
// HKDF info of the QR key.
inline constexpr std::string_view kQrProofLabel = "velkrin qr proof v1";
// HKDF info of the HTTPS access token derived from the handshake hash.
inline constexpr std::string_view kHttpTokenLabel = "velkrin http token v1";
// HKDF info of the four security words.
inline constexpr std::string_view kSecurityWordsLabel = "velkrin safety words v1";
// BLAKE3 derive-key context of a local file's id.
inline constexpr std::string_view kFileIdLabel = "velkrin file id v1";
// Prefix of the BLAKE3 hash that gives a second file id to a file sent twice
// in one batch.
inline constexpr std::string_view kBatchFileIdLabel = "velkrin batch file id for another name v1";

consteval bool printable_ascii(std::string_view s) {
  for (char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

static_assert(kDeviceIdLabel.size() == 20);
static_assert(kNoisePrologueLabel.size() == 19);
static_assert(kCpaceChannelLabel.size() == 16);
static_assert(kCpaceConfirmInitiatorLabel.size() == 26);
static_assert(kCpaceConfirmResponderLabel.size() == 26);
static_assert(kCpaceConfirmInitiatorLabel != kCpaceConfirmResponderLabel);
static_assert(kQrProofLabel.size() == 19);
static_assert(kHttpTokenLabel.size() == 21);
static_assert(kSecurityWordsLabel.size() == 23);
static_assert(kFileIdLabel.size() == 18);
static_assert(kBatchFileIdLabel.size() == 41);
static_assert(printable_ascii(kDeviceIdLabel) && printable_ascii(kNoisePrologueLabel) &&
              printable_ascii(kCpaceChannelLabel) && printable_ascii(kCpaceConfirmInitiatorLabel) &&
              printable_ascii(kCpaceConfirmResponderLabel) && printable_ascii(kQrProofLabel) &&
              printable_ascii(kHttpTokenLabel) && printable_ascii(kSecurityWordsLabel) &&
              printable_ascii(kFileIdLabel) && printable_ascii(kBatchFileIdLabel));

}  // namespace velkrin::pairing
