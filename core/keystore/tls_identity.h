#pragma once
// The HTTPS server's identity: a self-signed certificate and its private key,
// kept in the key store as the entries "tls-cert" and "tls-key". Phones pin
// the certificate's public key, so the pair is made once and kept.
#include <expected>
#include <optional>
#include <string_view>

#include "core/bytes.h"
#include "core/keystore/key_store.h"
#include "core/wire/protocol_error.h"

namespace velkrin::keystore {

inline constexpr std::string_view kTlsCertEntry = "tls-cert";
inline constexpr std::string_view kTlsKeyEntry = "tls-key";

// Fixed names in the certificates we make; phones authenticate the server by
// the pinned key, not by these.
inline constexpr std::string_view kTlsCommonName = "Velkrin PC";
inline constexpr std::string_view kTlsLocalName = "velkrin.local";

struct TlsIdentity {
  Bytes cert;        // X.509 certificate, DER
  SecretBuffer key;  // its private key, PKCS#8 DER
};

// The two entries as the store holds them, each present or not. The store's
// own failures pass through unchanged.
struct TlsPair {
  std::optional<Bytes> cert;
  std::optional<SecretBuffer> key;
};
std::expected<TlsPair, wire::ProtocolError> read_tls_pair(KeyStore& store);

// Both entries absent: nullopt. Exactly one present: 101 "TLS identity: only
// one of tls-cert / tls-key present". The store's own failures pass through
// unchanged. Secret buffers are wiped on every path.
std::expected<std::optional<TlsIdentity>, wire::ProtocolError> load_tls_identity(KeyStore& store);

// Checks the certificate with spki_from_cert_der (its error, nothing stored),
// then puts "tls-key" and then "tls-cert"; the first failing put ends it. When
// the second put fails the new key stays alone in the store and the next load
// reports "only one of"; the caller decides what to do.
std::expected<void, wire::ProtocolError> save_tls_identity(KeyStore& store, const TlsIdentity& identity);

// Makes a new identity: an ECDSA P-256 key from the system's random source and
// a version 3 certificate signed with it (ecdsa-with-SHA256): serial = the
// first 20 bytes of SHA-256 over the uncompressed public point with the top
// bit cleared; subject = issuer = CN kTlsCommonName (UTF8String); valid from
// 1975-01-01 to 4096-01-01 UTC; one extension, subjectAltName (not critical)
// with the DNS names "localhost" and kTlsLocalName. The key is PKCS#8 without
// curve parameters inside the ECPrivateKey (138 bytes). Failures of the
// library are Crypto errors naming the step. Any thread.
std::expected<TlsIdentity, wire::ProtocolError> generate_tls_identity();

// A certificate of the same shape for a key that exists already (PKCS#8 DER,
// an EC or RSA key), signed with it; the identity's key is a copy of the
// given one. Used to make a pair whole again when only its key was stored:
// the pin depends on the key alone, so it stays what it was. A key that
// cannot be read or used is a Crypto error naming the step. Any thread.
std::expected<TlsIdentity, wire::ProtocolError> certificate_for_key(ByteView pkcs8_key);

}  // namespace velkrin::keystore
