#pragma once
// What each side tells the other about itself: Hello in the handshake
// payloads, PeerConfig in the PairRecord frames at the end of a pairing, and
// the capability bits (Caps) that the PC announces.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/wire/frame.h"
#include "core/wire/pairing_messages.h"
#include "core/wire/protocol_error.h"

namespace velkrin::session {

using wire::ProtocolError;

// Capability bits. Bits 16-31 are never set by the PC.
namespace caps {
inline constexpr std::uint32_t kClipPull = 0x0001;        // clipboard pull frames
inline constexpr std::uint32_t kBatch = 0x0002;           // batches and streams of unknown size
inline constexpr std::uint32_t kInlineClip = 0x0004;      // clipboard items with inline bytes
inline constexpr std::uint32_t kEdit = 0x0008;            // edit-session frames
inline constexpr std::uint32_t kBrowse = 0x0010;          // PC-browse frames
inline constexpr std::uint32_t kPhotoBackup = 0x0080;     // photo-backup frames
inline constexpr std::uint32_t kCapture = 0x0100;         // capture frames
inline constexpr std::uint32_t kPrint = 0x0200;           // print frames
inline constexpr std::uint32_t kStreamMask = 0x0C00;      // media-stream capabilities
inline constexpr std::uint32_t kStreamCamera = 0x0400;    // camera streams are taken
inline constexpr std::uint32_t kStreamMirror = 0x0800;    // mirror streams are taken
inline constexpr std::uint32_t kRemoteControl = 0x1000;   // remote-control frames
inline constexpr std::uint32_t kOpenOnPc = 0x2000;        // open-on-PC frames
inline constexpr std::uint32_t kExtraMask = 0xD0E0;       // bits copied from extra_caps
}  // namespace caps

inline constexpr std::uint8_t kPcMinorVersion = 1;
// What the PC sends as caps in its PeerConfig (not its Hello's capability set).
inline constexpr std::uint32_t kPeerConfigCaps = 1;

struct Hello {
  std::string name;  // at most 63 bytes
  std::uint8_t role = 0;
  std::uint8_t minor = 0;
  std::uint32_t caps = 0;
  bool operator==(const Hello&) const = default;
};

struct PeerConfig {
  std::string name;
  std::uint8_t role = 0;
  std::optional<Bytes> http_spki_sha256;  // SHA-256 of the HTTPS certificate's public key; 32 bytes
  std::optional<std::uint16_t> http_port;
  std::uint32_t caps = 0;
  bool operator==(const PeerConfig&) const = default;
};

// The inputs of the PC's capability bits: which feature handlers the host has
// registered for a session, and its flags and masks.
struct CapsInputs {
  bool caps_bit0 = false;
  bool batch_capable = false;
  bool inline_clip_capable = false;
  bool edit_handler = false;
  bool browse_handler = false;
  bool capture_handler = false;
  bool print_handler = false;
  bool stream_handler = false;
  bool open_handler = false;
  std::uint32_t extra_caps = 0;
  std::uint32_t stream_caps = 0;
};

// The PC's Caps for its role: clipboard pull, browsing and open-on-PC only for
// roles 2 and 4.
std::uint32_t local_caps(const CapsInputs& in, std::uint8_t role);

// The Hello payload: a map of exactly "name", "role", "minor", "caps".
Bytes encode_hello(const Hello& h);
// Failures are 101: "hello: " and the decoder's description, or "hello name
// too long" (64 bytes or more). Unknown keys are skipped; caps is 0 when absent.
std::expected<Hello, ProtocolError> decode_hello(ByteView payload);

// The PC's PeerConfig: its name and role, its certificate hash and HTTPS port
// when it has them, and caps 1.
PeerConfig pairing_peer_config(std::string name, std::uint8_t role, std::optional<Bytes> http_spki_sha256,
                               std::optional<std::uint16_t> http_port);
// 101 "PeerConfig: role 2 with http_port must set http_spki_sha256" when role
// is 2, a port is set and the hash is not.
std::expected<void, ProtocolError> check_peer_config(std::uint8_t role, const std::optional<std::uint16_t>& http_port,
                                                     const std::optional<Bytes>& http_spki_sha256);
// The PairRecord frame (0x13, flags 0x01): "name", "role", "http_spki_sha256"
// (only when present), "http_port" (null when absent), "caps".
wire::Frame encode_peer_config(const PeerConfig& c);
// A received PairRecord as the peer's PeerConfig.
PeerConfig peer_config_from(const wire::PairRecord& r);

}  // namespace velkrin::session
