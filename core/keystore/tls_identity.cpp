/*
 * Makes, saves and loads the server's certificate and key with OpenSSL. Making a new pair and
 * making a certificate for a stored key both go through make_certificate, which takes the serial
 * from the public key, fills in fixed names and dates, and signs with the key itself. OpenSSL
 * objects are held by owning pointers, so an early return frees them. Failures become Crypto
 * errors in openssl_failure, which reads the thread's OpenSSL error queue; both makers therefore
 * clear that queue first, so that an old error is not reported as theirs.
 */
#include "core/keystore/tls_identity.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>
#include <string>

#include "core/crypto/hash.h"
#include "core/keystore/certificate_pin.h"

namespace velkrin::keystore {

namespace {

// Turns an OpenSSL free function into a unique_ptr deleter. The function is part of the type, so a
// pointer cannot be paired with the wrong one at run time.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using AsnIntPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER_free>>;
using AsnTimePtr = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME_free>>;
using GenNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;

// Reports the oldest queued error, which is usually nearest the cause, and drops the rest so that
// they cannot turn up in a later message. With an empty queue the text ends after the step, as in
// "tls identity: serial".
wire::ProtocolError openssl_failure(std::string_view step) {
  std::string text = "tls identity: " + std::string(step);
  if (const unsigned long e = ERR_get_error(); e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return wire::ProtocolError::crypto(std::move(text));
}

// Ownership moves in two steps, and each failure path frees what is still ours. Until
// GENERAL_NAME_set0_value the two objects are separate and both must be freed; after it gn owns
// ia5, so freeing gn frees both; after a successful push the list owns gn.
bool add_dns_name(GENERAL_NAMES* names, std::string_view dns) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  if (gn == nullptr || ia5 == nullptr ||
      ASN1_STRING_set(ia5, dns.data(), static_cast<int>(dns.size())) != 1) {
    // Both functions accept null, so it does not matter which allocation failed.
    GENERAL_NAME_free(gn);
    ASN1_IA5STRING_free(ia5);
    return false;
  }
  GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
  if (sk_GENERAL_NAME_push(names, gn) == 0) {
    GENERAL_NAME_free(gn);
    return false;
  }
  return true;
}

}  // namespace

std::expected<TlsPair, wire::ProtocolError> read_tls_pair(KeyStore& store) {
  // Each buffer wipes itself when it goes, on every path below.
  auto cert = store.get(kTlsCertEntry);
  if (!cert) return std::unexpected(cert.error());
  auto key = store.get(kTlsKeyEntry);
  if (!key) return std::unexpected(key.error());
  TlsPair pair;
  // The certificate is public and goes into plain Bytes; the key is moved, and stays in a
  // SecretBuffer.
  if (*cert) pair.cert = Bytes((*cert)->begin(), (*cert)->end());
  pair.key = std::move(*key);
  return pair;
}

std::expected<std::optional<TlsIdentity>, wire::ProtocolError> load_tls_identity(KeyStore& store) {
  auto pair = read_tls_pair(store);
  if (!pair) return std::unexpected(pair.error());
  // Read failures have returned by now, so an empty field means the entry is absent. A key that
  // cannot be read is thus never taken for an empty store.
  if (!pair->cert && !pair->key) return std::optional<TlsIdentity>{};
  if (!pair->cert || !pair->key)
    return std::unexpected(
        wire::error_new(wire::ErrorCode::MalformedFrame, "TLS identity: only one of tls-cert / tls-key present"));
  TlsIdentity identity{std::move(*pair->cert), std::move(*pair->key)};
  return std::optional<TlsIdentity>(std::move(identity));
}

std::expected<void, wire::ProtocolError> save_tls_identity(KeyStore& store, const TlsIdentity& identity) {
  // This reads the certificate alone; that the key belongs to it is for the caller to ensure.
  if (auto pin = spki_from_cert_der(identity.cert); !pin) return std::unexpected(pin.error());
  // The key first: a certificate must never be stored without the key that serves it.
  if (auto put = store.put(kTlsKeyEntry, identity.key); !put) return put;
  return store.put(kTlsCertEntry, identity.cert);
}

namespace {

// The serial: the first 20 bytes of SHA-256 over the public key with the top
// bit cleared, so that it is positive and stable for the key. For EC keys the
// hashed bytes are the uncompressed point; for others, the DER public key.
std::expected<AsnIntPtr, wire::ProtocolError> serial_for(EVP_PKEY* pkey) {
  Bytes hashed;
  if (EVP_PKEY_get_base_id(pkey) == EVP_PKEY_EC) {
    // OpenSSL allocates this buffer and leaves it to us to free, also when the check below turns
    // the point down.
    unsigned char* point = nullptr;
    const std::size_t point_len = EVP_PKEY_get1_encoded_public_key(pkey, &point);
    // An uncompressed P-256 point is the byte 0x04 and 32 bytes each for X and Y: 1 + 32 + 32 =
    // 65. Other sizes leave hashed empty and end in an error, so a P-384 key, with 97 bytes, gets
    // no certificate.
    if (point_len == 65 && point != nullptr && point[0] == 0x04) hashed.assign(point, point + point_len);
    OPENSSL_free(point);
  } else {
    // With null, an i2d function only measures. The second call writes and moves its pointer past
    // the end, so it gets a pointer of its own. The certificate and the key are encoded in the
    // same two steps.
    const int len = i2d_PUBKEY(pkey, nullptr);
    if (len > 0) {
      hashed.resize(static_cast<std::size_t>(len));
      unsigned char* out = hashed.data();
      if (i2d_PUBKEY(pkey, &out) != len) hashed.clear();
    }
  }
  if (hashed.empty()) return std::unexpected(openssl_failure("public point"));
  auto digest = crypto::sha256(hashed);
  // DER integers are signed: with the top bit set, the number would need a zero byte in front and
  // take 21 bytes, more than the 20 that X.509 allows. For example, a first byte of 0xA3 becomes
  // 0x23.
  digest[0] &= 0x7F;
  BnPtr serial_bn(BN_bin2bn(digest.data(), 20, nullptr));
  AsnIntPtr serial(serial_bn ? BN_to_ASN1_INTEGER(serial_bn.get(), nullptr) : nullptr);
  if (!serial) return std::unexpected(openssl_failure("serial"));
  return serial;
}

// Everything is set before X509_sign, because the signature covers the encoded body and a later
// change would break it. The setters used here copy their argument or take a reference, so the
// local pointers still own and free their objects.
std::expected<Bytes, wire::ProtocolError> make_certificate(EVP_PKEY* pkey) {
  auto serial = serial_for(pkey);
  if (!serial) return std::unexpected(serial.error());

  X509Ptr x509(X509_new());
  NamePtr name(X509_NAME_new());
  AsnTimePtr not_before(ASN1_TIME_new());
  AsnTimePtr not_after(ASN1_TIME_new());
  if (!x509 || !name || !not_before || !not_after) return std::unexpected(openssl_failure("allocation"));
  if (X509_set_version(x509.get(), X509_VERSION_3) != 1 || X509_set_serialNumber(x509.get(), serial->get()) != 1)
    return std::unexpected(openssl_failure("version"));
  // A type outside MBSTRING_* is taken as is: the name is a UTF8String.
  if (X509_NAME_add_entry_by_NID(name.get(), NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(kTlsCommonName.data()),
                                 static_cast<int>(kTlsCommonName.size()), -1, 0) != 1 ||
      X509_set_subject_name(x509.get(), name.get()) != 1 || X509_set_issuer_name(x509.get(), name.get()) != 1)
    return std::unexpected(openssl_failure("name"));
  // UTCTime before 2050 and GeneralizedTime from 2050 on, as X.509 requires.
  if (ASN1_TIME_set_string_X509(not_before.get(), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(not_after.get(), "40960101000000Z") != 1 ||
      X509_set1_notBefore(x509.get(), not_before.get()) != 1 || X509_set1_notAfter(x509.get(), not_after.get()) != 1)
    return std::unexpected(openssl_failure("validity"));
  if (X509_set_pubkey(x509.get(), pkey) != 1) return std::unexpected(openssl_failure("public key"));

  GenNamesPtr alt(sk_GENERAL_NAME_new_null());
  if (!alt || !add_dns_name(alt.get(), "localhost") || !add_dns_name(alt.get(), kTlsLocalName) ||
      X509_add1_ext_i2d(x509.get(), NID_subject_alt_name, alt.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return std::unexpected(openssl_failure("subjectAltName"));

  // Returns the signature's length, so success is a positive number and not 1 as with the setters
  // above.
  if (X509_sign(x509.get(), pkey, EVP_sha256()) <= 0) return std::unexpected(openssl_failure("signature"));

  Bytes cert;
  const int cert_len = i2d_X509(x509.get(), nullptr);
  if (cert_len <= 0) return std::unexpected(openssl_failure("certificate encoding"));
  cert.resize(static_cast<std::size_t>(cert_len));
  unsigned char* out = cert.data();
  if (i2d_X509(x509.get(), &out) != cert_len) return std::unexpected(openssl_failure("certificate encoding"));
  return cert;
}

}  // namespace

std::expected<TlsIdentity, wire::ProtocolError> generate_tls_identity() {
  ERR_clear_error();
  PkeyPtr pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!pkey) return std::unexpected(openssl_failure("key generation"));
  auto cert = make_certificate(pkey.get());
  if (!cert) return std::unexpected(cert.error());

  TlsIdentity identity;
  identity.cert = std::move(*cert);
  // Encode straight into the self-wiping buffer: no other copy of the key is left behind.
  P8Ptr p8(EVP_PKEY2PKCS8(pkey.get()));
  const int key_len = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr) : -1;
  if (key_len <= 0) return std::unexpected(openssl_failure("key encoding"));
  // Sized in full before the first key byte is written, so the buffer does not grow and move with
  // key bytes in it.
  identity.key.resize(static_cast<std::size_t>(key_len));
  unsigned char* out = identity.key.data();
  if (i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &out) != key_len) return std::unexpected(openssl_failure("key encoding"));
  return identity;
}

std::expected<TlsIdentity, wire::ProtocolError> certificate_for_key(ByteView pkcs8_key) {
  ERR_clear_error();
  const unsigned char* in = pkcs8_key.data();
  // The parser works out the key type from the bytes and moves in forward as it reads. Bytes it
  // cannot parse, or none at all, give null.
  PkeyPtr pkey(d2i_AutoPrivateKey(nullptr, &in, static_cast<long>(pkcs8_key.size())));
  if (!pkey) return std::unexpected(openssl_failure("stored key"));
  const int type = EVP_PKEY_get_base_id(pkey.get());
  // Other types may parse but do not fit make_certificate: Ed25519, for one, cannot sign with a
  // separate SHA-256 digest.
  if (type != EVP_PKEY_EC && type != EVP_PKEY_RSA) return std::unexpected(openssl_failure("stored key type"));
  auto cert = make_certificate(pkey.get());
  if (!cert) return std::unexpected(cert.error());
  TlsIdentity identity;
  identity.cert = std::move(*cert);
  // Copied as given and not encoded anew, so the identity holds the very bytes the caller had.
  identity.key.assign(pkcs8_key.begin(), pkcs8_key.end());
  return identity;
}

}  // namespace velkrin::keystore
