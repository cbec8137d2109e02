#pragma once
// The PC's identity towards the phones, kept in the key store as the entry
// "noise-static": a JSON object {private, public, name, role} with both keys
// as 64 lower-case hexadecimal digits. And the two layouts that stores
// written by versions before 0.2 may still hold.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/crypto/x25519.h"
#include "core/keystore/key_store.h"
#include "core/keystore/tls_identity.h"
#include "core/wire/protocol_error.h"

namespace velkrin::host {

inline constexpr std::string_view kIdentityEntry = "noise-static";
inline constexpr std::string_view kLegacyTlsEntry = "https-identity";
// The PC's role number in PeerConfig and in the identity record.
inline constexpr std::uint8_t kPcRole = 2;

// The private key wipes itself when the record goes.
struct IdRecord {
  crypto::X25519Private private_key;
  crypto::X25519Public public_key{};
  std::string name;
  std::uint8_t role = kPcRole;
};

// Writes the record, two-space indented, members in the order private,
// public, name, role, and puts it as "noise-static". The text is built in a
// self-wiping buffer. Failures are the store's.
std::expected<void, wire::ProtocolError> save_id_record(keystore::KeyStore& store, const IdRecord& record);

// Reads "noise-static": nullopt when there is none. Otherwise one JSON object
// (unknown members skipped; each of the four exactly once), else 101
// "identity: <what is wrong>"; keys that are not 64 hexadecimal digits, 101
// "identity key"; a public key that is not the private key's, 101 "identity:
// public key does not match private key". The stored bytes and every copy of
// the private key are wiped on every path. The store's failures pass through.
std::expected<std::optional<IdRecord>, wire::ProtocolError> load_id_record(keystore::KeyStore& store);

// The old form of "noise-static": exactly 64 bytes (private key, then public
// key) that are not a complete JSON document. The result wipes itself.
std::optional<platform::SecretBytes> legacy_raw_key(ByteView bytes);

// The old "https-identity" entry: a 4-byte big-endian certificate length n,
// n bytes of certificate DER, then the private key DER (the rest, at least one
// byte). nullopt when shorter than n + 5 bytes or when the certificate does
// not parse up to its public key (spki_from_cert_der).
std::optional<keystore::TlsIdentity> parse_legacy_tls_identity(ByteView bytes);

}  // namespace velkrin::host
