/*
 * Wraps OpenSSL's ChaCha20-Poly1305 in an object that holds one key and up to two EVP contexts,
 * one to seal and one to open. A context is given the cipher, nonce length and key once; a message
 * then supplies a nonce, associated data and bytes. Sealing runs as begin, updates and finish, and
 * the in-place and allocating forms are built on those steps, while opening ends up in open_to. A
 * wrong key size or a failed setup aborts; a failed message is reported to the caller, except that
 * seal aborts.
 */
#include "core/crypto/aead.h"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/crypto/secure.h"

namespace velkrin::crypto {

AeadNonce nonce_from_counter(std::uint64_t counter) {
  AeadNonce n{};
  // Byte 4 + i takes bits 8i to 8i + 7 whatever the host's byte order: counter 0x0102 gives n[4] =
  // 0x02 and n[5] = 0x01, with zeros elsewhere.
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  return n;
}

namespace {

// Fetched once: naming the cipher per context makes the library look it up again.
const EVP_CIPHER* chacha20_poly1305() {
  static const EVP_CIPHER* const cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (c == nullptr) std::abort();
    return c;
  }();
  return cipher;
}

EVP_CIPHER_CTX* make_ctx(ByteView key, int enc) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Allocation failure here leaves nothing sane to do with a channel key.
  if (ctx == nullptr) std::abort();
  // The order matters: the nonce length can be set only once the context has a cipher, and the key
  // is loaded last. The nonce stays null because it comes with each message.
  if (EVP_CipherInit_ex(ctx, chacha20_poly1305(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, kAeadNonceSize, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nullptr, enc) != 1) {
    std::abort();
  }
  return ctx;
}

// EVP update calls take an int length, so a larger size would be cut or turn negative in the casts
// below.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(std::numeric_limits<int>::max()); }

}  // namespace

// Each direction's context is set up at its first use: most keys only seal
// (a record writer) or only open (a record reader, a handshake's read).
struct ChaChaPoly::Impl {
  // Kept for as long as the object lives, because a direction's context may be made long after the
  // key was given.
  std::array<std::uint8_t, kAeadKeySize> key{};
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  EVP_CIPHER_CTX* sealing() {
    if (enc == nullptr) enc = make_ctx(key, 1);
    return enc;
  }
  EVP_CIPHER_CTX* opening() {
    if (dec == nullptr) dec = make_ctx(key, 0);
    return dec;
  }
  ~Impl() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    secure_wipe(key.data(), key.size());
  }
};

ChaChaPoly::ChaChaPoly(ByteView key) : impl_(std::make_unique<Impl>()) {
  if (key.size() != kAeadKeySize) std::abort();
  std::memcpy(impl_->key.data(), key.data(), kAeadKeySize);
}

void ChaChaPoly::set_key(ByteView key) {
  if (key.size() != kAeadKeySize) std::abort();
  // The stored copy has to change as well, since a direction not yet set up will read it later.
  // The contexts that do exist are rekeyed below; their null cipher argument keeps the cipher and
  // nonce length.
  std::memcpy(impl_->key.data(), key.data(), kAeadKeySize);
  if (impl_->enc != nullptr && EVP_CipherInit_ex(impl_->enc, nullptr, nullptr, key.data(), nullptr, 1) != 1)
    std::abort();
  if (impl_->dec != nullptr && EVP_CipherInit_ex(impl_->dec, nullptr, nullptr, key.data(), nullptr, 0) != 1)
    std::abort();
}

// Defaulted here, where Impl is complete, as unique_ptr needs the full type to delete it. A
// moved-from object has a null impl_ and must be assigned to before further use.
ChaChaPoly::~ChaChaPoly() = default;
ChaChaPoly::ChaChaPoly(ChaChaPoly&&) noexcept = default;
ChaChaPoly& ChaChaPoly::operator=(ChaChaPoly&&) noexcept = default;

bool ChaChaPoly::seal_in_place(const AeadNonce& nonce, ByteView ad, MutableByteView data,
                               std::span<std::uint8_t, kAeadTagSize> tag) {
  return seal_begin(nonce, ad) && seal_update(data, data.data()) && seal_finish(tag);
}

bool ChaChaPoly::seal_begin(const AeadNonce& nonce, ByteView ad) {
  EVP_CIPHER_CTX* ctx = impl_->sealing();
  int len = 0;
  if (!fits_int(ad.size())) return false;
  // Null cipher and key keep those already loaded, so a fresh nonce alone starts a new message.
  // Used nonces are not remembered: the caller must not repeat one under the same key.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 1) != 1) return false;
  // A null output pointer marks the bytes as associated data, which is authenticated but not
  // encrypted.
  return ad.empty() || EVP_EncryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
}

bool ChaChaPoly::seal_update(ByteView in, std::uint8_t* out) {
  int len = 0;
  if (!fits_int(in.size())) return false;
  return in.empty() || EVP_EncryptUpdate(impl_->sealing(), out, &len, in.data(), static_cast<int>(in.size())) == 1;
}

bool ChaChaPoly::seal_finish(std::span<std::uint8_t, kAeadTagSize> tag) {
  EVP_CIPHER_CTX* ctx = impl_->sealing();
  int len = 0;
  // There is no ciphertext left to write for a stream cipher; this call completes the MAC, and the
  // tag can be read only after it.
  if (EVP_EncryptFinal_ex(ctx, nullptr, &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, tag.data()) == 1;
}

bool ChaChaPoly::open_in_place(const AeadNonce& nonce, ByteView ad, MutableByteView data,
                               std::span<const std::uint8_t, kAeadTagSize> tag) {
  return open_to(nonce, ad, data, data, tag);
}

bool ChaChaPoly::open_to(const AeadNonce& nonce, ByteView ad, ByteView ciphertext, MutableByteView out,
                         std::span<const std::uint8_t, kAeadTagSize> tag) {
  EVP_CIPHER_CTX* ctx = impl_->opening();
  int len = 0;
  if (out.size() != ciphertext.size()) return false;
  if (!fits_int(ad.size()) || !fits_int(ciphertext.size())) return false;
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 0) != 1) return false;
  if (!ad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) return false;
  // Writes to out before the tag has been checked. The verdict comes from the final call, so out
  // means nothing until this function returns true.
  if (!ciphertext.empty() &&
      EVP_DecryptUpdate(ctx, out.data(), &len, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1)
    return false;
  // OpenSSL compares the tag in constant time.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, const_cast<std::uint8_t*>(tag.data())) != 1)
    return false;
  return EVP_DecryptFinal_ex(ctx, nullptr, &len) == 1;
}

Bytes ChaChaPoly::seal(const AeadNonce& nonce, ByteView ad, ByteView plaintext) {
  Bytes out(plaintext.size() + kAeadTagSize);
  if (!plaintext.empty()) std::memcpy(out.data(), plaintext.data(), plaintext.size());
  std::span<std::uint8_t, kAeadTagSize> tag(out.data() + plaintext.size(), kAeadTagSize);
  if (!seal_in_place(nonce, ad, MutableByteView(out.data(), plaintext.size()), tag)) std::abort();
  return out;
}

std::optional<Bytes> ChaChaPoly::open(const AeadNonce& nonce, ByteView ad, ByteView ciphertext_and_tag) {
  // Guards the subtraction: with 15 bytes, n would wrap round to a huge size.
  if (ciphertext_and_tag.size() < kAeadTagSize) return std::nullopt;
  const std::size_t n = ciphertext_and_tag.size() - kAeadTagSize;
  Bytes out(ciphertext_and_tag.begin(), ciphertext_and_tag.begin() + static_cast<std::ptrdiff_t>(n));
  std::span<const std::uint8_t, kAeadTagSize> tag(ciphertext_and_tag.data() + n, kAeadTagSize);
  if (!open_in_place(nonce, ad, MutableByteView(out), tag)) {
    secure_wipe(MutableByteView(out));
    return std::nullopt;
  }
  return out;
}

}  // namespace velkrin::crypto
