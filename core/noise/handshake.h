#pragma once
// Noise_XX_25519_ChaChaPoly_SHA256 and Noise_IK_25519_ChaChaPoly_SHA256 over
// our primitives, for both roles. The PC is always the responder; the
// initiator exists for tests, benchmarks and tools.
//
// One HandshakeState belongs to one thread. Failure texts are short and name
// the step; callers prefix them ("noise: ").
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/crypto/aead.h"
#include "core/crypto/hash.h"
#include "core/crypto/secure.h"
#include "core/crypto/x25519.h"

namespace velkrin::noise {

enum class Pattern { XX, IK };
enum class Role { initiator, responder };

inline constexpr std::size_t kMaxMessage = 65535;
inline constexpr std::size_t kDhLen = 32;
inline constexpr std::size_t kTagLen = 16;

// A key and its nonce counter. Without a key, encryption is the identity.
class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(ByteView key) { initialize_key(key); }
  void initialize_key(ByteView key);
  bool has_key() const { return aead_ != nullptr; }
  std::uint64_t nonce() const { return n_; }

  // Appends ciphertext and tag to out. Fails when the nonce is exhausted.
  std::expected<void, std::string> encrypt_with_ad(ByteView ad, ByteView plaintext, Bytes& out);
  std::expected<Bytes, std::string> decrypt_with_ad(ByteView ad, ByteView ciphertext);

 private:
  std::unique_ptr<crypto::ChaChaPoly> aead_;
  std::uint64_t n_ = 0;
};

// The two transport keys of a finished handshake.
struct TransportKeys {
  crypto::Secret<32> initiator_to_responder;
  crypto::Secret<32> responder_to_initiator;
};

struct HandshakeOptions {
  Pattern pattern = Pattern::XX;
  Role role = Role::responder;
  Bytes prologue;
  const crypto::X25519Private* local_static = nullptr;  // required by both patterns
  std::optional<crypto::X25519Public> remote_static;     // IK initiator: the responder's key
  // Fixed ephemeral private key, for test vectors only.
  std::optional<crypto::X25519Private> fixed_ephemeral;
};

class HandshakeState {
 public:
  static std::expected<HandshakeState, std::string> create(const HandshakeOptions& options);
  HandshakeState(HandshakeState&&) noexcept;
  HandshakeState& operator=(HandshakeState&&) noexcept;
  ~HandshakeState();

  // Writes the next message of this role with the payload; the message is at
  // most kMaxMessage bytes.
  std::expected<Bytes, std::string> write_message(ByteView payload);
  // Reads the peer's next message and returns its payload.
  std::expected<Bytes, std::string> read_message(ByteView message);

  bool is_complete() const;
  // True when it is this side's turn to write.
  bool my_turn() const;
  std::optional<crypto::X25519Public> remote_static() const;
  crypto::X25519Public local_static_public() const;
  crypto::Sha256Digest handshake_hash() const;
  // Derives the transport keys; only once the handshake is complete.
  TransportKeys split() const;

 private:
  struct Impl;
  explicit HandshakeState(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

std::string_view protocol_name(Pattern pattern);

}  // namespace velkrin::noise
