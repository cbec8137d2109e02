#include "core/noise/handshake.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "core/crypto/random.h"

#if defined(FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION) && defined(NDEBUG)
#error "fixed ephemeral keys belong to the fuzz build only"
#endif

namespace velkrin::noise {

namespace {

using crypto::Secret;
using crypto::X25519Private;
using crypto::X25519Public;

enum class Token { e, s, ee, es, se, ss };

struct MessagePattern {
  std::vector<Token> tokens;
};

// The patterns, message by message; even indices are the initiator's.
// Never destroyed: a stranger's handshake may still run while the process exits.
const std::vector<MessagePattern>& messages_of(Pattern p) {
  static const auto& xx = *new std::vector<MessagePattern>{
      {{Token::e}}, {{Token::e, Token::ee, Token::s, Token::es}}, {{Token::s, Token::se}}};
  static const auto& ik = *new std::vector<MessagePattern>{{{Token::e, Token::es, Token::s, Token::ss}},
                                                          {{Token::e, Token::ee, Token::se}}};
  return p == Pattern::XX ? xx : ik;
}

// Noise's HKDF with two outputs: HKDF-SHA256 with the chaining key as salt and no info.
void noise_hkdf2(ByteView ck, ByteView ikm, Secret<32>& out1, Secret<32>& out2) {
  auto prk = crypto::hkdf_extract(ck, ikm);
  auto okm = crypto::hkdf_expand(prk, {}, 64);
  std::memcpy(out1.data(), okm->data(), 32);
  std::memcpy(out2.data(), okm->data() + 32, 32);
  crypto::secure_wipe(prk.data(), prk.size());
  crypto::secure_wipe(MutableByteView(*okm));
}

}  // namespace

void CipherState::initialize_key(ByteView key) {
  // A handshake keys its cipher anew at every DH: the contexts are kept.
  if (aead_) {
    aead_->set_key(key);
  } else {
    aead_ = std::make_unique<crypto::ChaChaPoly>(key);
  }
  n_ = 0;
}

std::expected<void, std::string> CipherState::encrypt_with_ad(ByteView ad, ByteView plaintext, Bytes& out) {
  if (!aead_) {
    append(out, plaintext);
    return {};
  }
  // The maximum counter value is reserved.
  if (n_ == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(std::string("nonce exhausted"));
  const std::size_t at = out.size();
  out.resize(at + plaintext.size() + kTagLen);
  if (!plaintext.empty()) std::memcpy(out.data() + at, plaintext.data(), plaintext.size());
  std::span<std::uint8_t, kTagLen> tag(out.data() + at + plaintext.size(), kTagLen);
  if (!aead_->seal_in_place(n_, ad, MutableByteView(out.data() + at, plaintext.size()), tag))
    return std::unexpected(std::string("encryption failed"));
  ++n_;
  return {};
}

std::expected<Bytes, std::string> CipherState::decrypt_with_ad(ByteView ad, ByteView ciphertext) {
  if (!aead_) return Bytes(ciphertext.begin(), ciphertext.end());
  if (n_ == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(std::string("nonce exhausted"));
  if (ciphertext.size() < kTagLen) return std::unexpected(std::string("message too short"));
  auto plain = aead_->open(crypto::nonce_from_counter(n_), ad, ciphertext);
  if (!plain) return std::unexpected(std::string("decryption failed"));
  ++n_;
  return std::move(*plain);
}

struct HandshakeState::Impl {
  Pattern pattern;
  Role role;
  std::size_t next_message = 0;
  Secret<32> ck;
  crypto::Sha256Digest h{};
  CipherState cipher;
  X25519Private s;
  X25519Public s_pub{};
  X25519Private e;
  X25519Public e_pub{};
  bool has_e = false;
  std::optional<X25519Public> rs;
  std::optional<X25519Public> re;
  std::optional<X25519Private> fixed_ephemeral;

  void mix_hash(ByteView data) { h = crypto::sha256_short(h, data); }

  void mix_key(ByteView ikm) {
    Secret<32> new_ck, temp_k;
    noise_hkdf2(ck.view(), ikm, new_ck, temp_k);
    ck = new_ck;
    cipher.initialize_key(temp_k.view());
  }

  std::expected<void, std::string> encrypt_and_hash(ByteView plaintext, Bytes& out) {
    const std::size_t at = out.size();
    if (auto r = cipher.encrypt_with_ad(h, plaintext, out); !r) return r;
    mix_hash(ByteView(out).subspan(at));
    return {};
  }

  std::expected<Bytes, std::string> decrypt_and_hash(ByteView ciphertext) {
    auto plain = cipher.decrypt_with_ad(h, ciphertext);
    if (!plain) return plain;
    mix_hash(ciphertext);
    return plain;
  }

  std::expected<void, std::string> dh_mix(const X25519Private& priv, const std::optional<X25519Public>& pub,
                                          const char* what) {
    if (!pub) return std::unexpected(std::string("missing key for ") + what);
    auto shared = crypto::x25519(priv, *pub);
    if (!shared) return std::unexpected(std::string("invalid public key in ") + what);
    mix_key(shared->view());
    return {};
  }

  std::expected<void, std::string> apply_dh(Token t) {
    const bool init = role == Role::initiator;
    switch (t) {
      case Token::ee: return dh_mix(e, re, "ee");
      case Token::es: return init ? dh_mix(e, rs, "es") : dh_mix(s, re, "es");
      case Token::se: return init ? dh_mix(s, re, "se") : dh_mix(e, rs, "se");
      case Token::ss: return dh_mix(s, rs, "ss");
      default: return {};
    }
  }

  bool my_turn() const { return (next_message % 2 == 0) == (role == Role::initiator); }
  bool complete() const { return next_message >= messages_of(pattern).size(); }
};

std::string_view protocol_name(Pattern pattern) {
  return pattern == Pattern::XX ? "Noise_XX_25519_ChaChaPoly_SHA256" : "Noise_IK_25519_ChaChaPoly_SHA256";
}

HandshakeState::HandshakeState(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HandshakeState::HandshakeState(HandshakeState&&) noexcept = default;
HandshakeState& HandshakeState::operator=(HandshakeState&&) noexcept = default;
HandshakeState::~HandshakeState() = default;

std::expected<HandshakeState, std::string> HandshakeState::create(const HandshakeOptions& o) {
  if (o.local_static == nullptr) return std::unexpected(std::string("missing local static key"));
  if (o.pattern == Pattern::IK && o.role == Role::initiator && !o.remote_static)
    return std::unexpected(std::string("missing remote static key"));
  auto impl = std::make_unique<Impl>();
  impl->pattern = o.pattern;
  impl->role = o.role;
  impl->s = *o.local_static;
  impl->s_pub = crypto::x25519_public_from_private(impl->s);
  impl->fixed_ephemeral = o.fixed_ephemeral;
  if (o.role == Role::initiator) impl->rs = o.remote_static;

  // Both names are exactly 32 bytes, the hash length: h starts as the name itself.
  const auto name = protocol_name(o.pattern);
  static_assert(sizeof(impl->h) == 32);
  std::memcpy(impl->h.data(), name.data(), 32);
  std::memcpy(impl->ck.data(), impl->h.data(), 32);
  impl->mix_hash(o.prologue);
  if (o.pattern == Pattern::IK) {
    // Pre-message "<- s": the responder's static key.
    impl->mix_hash(o.role == Role::initiator ? ByteView(*impl->rs) : ByteView(impl->s_pub));
  }
  return HandshakeState(std::move(impl));
}

std::expected<Bytes, std::string> HandshakeState::write_message(ByteView payload) {
  Impl& st = *impl_;
  if (st.complete()) return std::unexpected(std::string("handshake already complete"));
  if (!st.my_turn()) return std::unexpected(std::string("not our turn to write"));
  Bytes out;
  for (Token t : messages_of(st.pattern)[st.next_message].tokens) {
    if (t == Token::e) {
      if (st.fixed_ephemeral) st.e = *st.fixed_ephemeral;
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
      // A fuzz target must do the same with the same input, and its
      // handshakes then repeat key for key (see the fuzz build's X25519).
      else
        std::ranges::fill(st.e.mut(), static_cast<std::uint8_t>(0x66 + (st.role == Role::initiator)));
#else
      else crypto::random_bytes(st.e.mut());
#endif
      st.e_pub = crypto::x25519_public_from_private(st.e);
      st.has_e = true;
      append(out, st.e_pub);
      st.mix_hash(st.e_pub);
    } else if (t == Token::s) {
      if (auto r = st.encrypt_and_hash(st.s_pub, out); !r) return std::unexpected(r.error());
    } else if (auto r = st.apply_dh(t); !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto r = st.encrypt_and_hash(payload, out); !r) return std::unexpected(r.error());
  if (out.size() > kMaxMessage) return std::unexpected(std::string("message too long"));
  ++st.next_message;
  return out;
}

std::expected<Bytes, std::string> HandshakeState::read_message(ByteView message) {
  Impl& st = *impl_;
  if (st.complete()) return std::unexpected(std::string("handshake already complete"));
  if (st.my_turn()) return std::unexpected(std::string("not our turn to read"));
  if (message.size() > kMaxMessage) return std::unexpected(std::string("message too long"));
  ByteView rest = message;
  for (Token t : messages_of(st.pattern)[st.next_message].tokens) {
    if (t == Token::e) {
      if (rest.size() < kDhLen) return std::unexpected(std::string("message too short"));
      X25519Public re{};
      std::memcpy(re.data(), rest.data(), kDhLen);
      rest = rest.subspan(kDhLen);
      st.re = re;
      st.mix_hash(re);
    } else if (t == Token::s) {
      const std::size_t len = kDhLen + (st.cipher.has_key() ? kTagLen : 0);
      if (rest.size() < len) return std::unexpected(std::string("message too short"));
      auto plain = st.decrypt_and_hash(rest.first(len));
      if (!plain) return std::unexpected(plain.error());
      rest = rest.subspan(len);
      X25519Public rs{};
      std::memcpy(rs.data(), plain->data(), kDhLen);
      st.rs = rs;
    } else if (auto r = st.apply_dh(t); !r) {
      return std::unexpected(r.error());
    }
  }
  auto payload = st.decrypt_and_hash(rest);
  if (!payload) return payload;
  ++st.next_message;
  return payload;
}

bool HandshakeState::is_complete() const { return impl_->complete(); }
bool HandshakeState::my_turn() const { return !impl_->complete() && impl_->my_turn(); }
std::optional<crypto::X25519Public> HandshakeState::remote_static() const { return impl_->rs; }
crypto::X25519Public HandshakeState::local_static_public() const { return impl_->s_pub; }
crypto::Sha256Digest HandshakeState::handshake_hash() const { return impl_->h; }

TransportKeys HandshakeState::split() const {
  TransportKeys keys;
  noise_hkdf2(impl_->ck.view(), {}, keys.initiator_to_responder, keys.responder_to_initiator);
  return keys;
}

}  // namespace velkrin::noise
