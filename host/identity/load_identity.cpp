#include "host/identity/load_identity.h"

#include <algorithm>

#include "core/log/log.h"
#include "host/identity/id_record.h"

namespace velkrin::host {

namespace {

using wire::ProtocolError;

std::expected<bool, ProtocolError> import_legacy_identity(keystore::KeyStore& store, std::string_view device_name) {
  auto stored = store.get(kIdentityEntry);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return false;
  auto raw = legacy_raw_key(**stored);
  if (!raw) return false;
  // The halves are checked against each other when the record is read back.
  IdRecord record;
  std::copy_n(raw->begin(), 32, record.private_key.data());
  std::copy_n(raw->begin() + 32, 32, record.public_key.begin());
  record.name = std::string(device_name);
  record.role = kPcRole;
  if (auto saved = save_id_record(store, record); !saved) return std::unexpected(saved.error());
  return true;
}

std::expected<bool, ProtocolError> import_legacy_tls(keystore::KeyStore& store) {
  auto legacy = store.get(kLegacyTlsEntry);
  if (!legacy) return std::unexpected(legacy.error());
  if (!*legacy) return false;
  bool imported = false;
  auto pair = keystore::read_tls_pair(store);
  if (!pair) return std::unexpected(pair.error());
  // A lone "tls-key" beside the old entry is an import that stopped between
  // its two writes: the old entry is still the identity, so import it again.
  if (!pair->cert) {
    if (auto identity = parse_legacy_tls_identity(**legacy)) {
      if (auto saved = keystore::save_tls_identity(store, *identity); !saved) return std::unexpected(saved.error());
      imported = true;
    }
  }
  auto now = keystore::load_tls_identity(store);
  if (!now) return std::unexpected(now.error());
  if (now->has_value()) {
    if (auto removed = store.remove(kLegacyTlsEntry); !removed) return std::unexpected(removed.error());
  }
  return imported;
}

std::expected<void, ProtocolError> load_static_key(keystore::KeyStore& store, std::string_view device_name,
                                                   HostIdentity& out) {
  auto record = load_id_record(store);
  if (!record) return std::unexpected(record.error());
  if (*record) {
    out.static_private = (*record)->private_key;
    out.static_public = (*record)->public_key;
    return {};
  }
  // Other keys there: this is not the first start, and phones paired with
  // the old key will find a PC they do not know.
  if (auto names = store.list(); names && !names->empty()) {
    log::warn("identity key missing: a new one is made; paired phones will see a new key");
  }
  auto pair = crypto::x25519_generate();
  IdRecord fresh;
  fresh.private_key = pair.private_key;
  fresh.public_key = pair.public_key;
  fresh.name = std::string(device_name);
  fresh.role = kPcRole;
  if (auto saved = save_id_record(store, fresh); !saved) return std::unexpected(saved.error());
  out.static_private = pair.private_key;
  out.static_public = pair.public_key;
  return {};
}

std::expected<keystore::TlsIdentity, ProtocolError> load_tls(keystore::KeyStore& store) {
  auto pair = keystore::read_tls_pair(store);
  if (!pair) return std::unexpected(pair.error());
  if (pair->cert && pair->key) return keystore::TlsIdentity{std::move(*pair->cert), std::move(*pair->key)};
  if (pair->cert) {
    return std::unexpected(
        wire::error_new(wire::ErrorCode::MalformedFrame, "TLS identity: only one of tls-cert / tls-key present"));
  }
  std::expected<keystore::TlsIdentity, ProtocolError> made;
  if (pair->key) {
    // The key is written before the certificate: a lone key is a pair whose
    // writing stopped half-way. No phone can have pinned it yet, but keeping
    // the key keeps the pin in any case.
    made = keystore::certificate_for_key(*pair->key);
    if (!made) {
      log::error("stored tls-key cannot be used", {{"error", made.error().display()}});
      return std::unexpected(
          wire::error_new(wire::ErrorCode::MalformedFrame, "TLS identity: only one of tls-cert / tls-key present"));
    }
    log::warn("tls-cert missing beside tls-key: certificate made again for the stored key");
  } else {
    made = keystore::generate_tls_identity();
    if (!made) return std::unexpected(made.error());
  }
  if (auto saved = keystore::save_tls_identity(store, *made); !saved) return std::unexpected(saved.error());
  return std::move(*made);
}

}  // namespace

std::expected<HostIdentity, wire::ProtocolError> load_identity(keystore::KeyStore& store,
                                                               std::string_view device_name) {
  auto identity_imported = import_legacy_identity(store, device_name);
  if (!identity_imported) return std::unexpected(identity_imported.error());
  auto tls_imported = import_legacy_tls(store);
  if (!tls_imported) return std::unexpected(tls_imported.error());
  if (*identity_imported || *tls_imported)
    log::info("imported pre-0.2 keys into named secrets", {{"identity", *identity_imported}, {"tls", *tls_imported}});

  HostIdentity out;  // wipes its private parts on every return below
  if (auto loaded = load_static_key(store, device_name, out); !loaded) return std::unexpected(loaded.error());
  auto tls = load_tls(store);
  if (!tls) return std::unexpected(tls.error());
  out.tls = std::move(*tls);
  return out;
}

}  // namespace velkrin::host
