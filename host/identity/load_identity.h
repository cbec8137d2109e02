#pragma once
// The host's two long-lived identities, read from the key store at start-up
// and made on the first start: the Noise static key pair (the PC's identity
// towards the phones) and the HTTPS server's self-signed certificate with its
// key (pinned by the phones, so it never changes once stored).
#include <expected>
#include <string_view>

#include "core/crypto/x25519.h"
#include "core/keystore/key_store.h"
#include "core/keystore/tls_identity.h"
#include "core/wire/protocol_error.h"

namespace velkrin::host {

// What start-up gets. The private parts wipe themselves when it goes.
struct HostIdentity {
  crypto::X25519Private static_private;
  crypto::X25519Public static_public{};
  keystore::TlsIdentity tls;
};

// Converts entries of the older layout first (a raw "noise-static", an
// "https-identity"), then loads the static key pair and the TLS identity,
// making and storing each one that is missing. A second call over the same
// store gives the same bytes and writes nothing.
//
// A store left with "tls-key" but no "tls-cert" (the start that made them
// stopped between the two writes) is made whole: a certificate is made for the
// stored key, so the pin stays the key's. "tls-cert" without "tls-key" cannot
// come from our writes and fails with 101 "TLS identity: only one of tls-cert
// / tls-key present".
//
// Errors: the store's and the record's (see id_record.h), passed on unchanged;
// the certificate maker's. Nothing is regenerated over a stored identity that
// does not read. Runs on one thread (the start-up's blocking pool); no lock.
std::expected<HostIdentity, wire::ProtocolError> load_identity(keystore::KeyStore& store,
                                                               std::string_view device_name);

}  // namespace velkrin::host
