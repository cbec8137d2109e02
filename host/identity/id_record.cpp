/*
 * Turns the PC's identity into JSON text for the key store and back, and decodes two older binary
 * layouts. Saving builds the text in one wiping buffer. Loading runs the stored bytes through
 * parse_record, which judges only the JSON shape, then decodes both keys and proves that they
 * belong together. The legacy functions touch no store: they return nullopt for bytes of another
 * form, so the importer can try them before load_id_record.
 */
#include "host/identity/id_record.h"

#include <algorithm>
#include <array>

#include "core/keystore/certificate_pin.h"
#include "core/keystore/key_text.h"
#include "host/identity/json_scan.h"

namespace velkrin::host {

namespace {

using platform::SecretBytes;

constexpr std::string_view kHexDigits = "0123456789abcdef";

void put_text(SecretBytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// High half first, so the byte 0x7a becomes '7' then 'a', the lower-case form the record is stored
// in.
void put_hex(SecretBytes& out, ByteView bytes) {
  for (const std::uint8_t b : bytes) {
    out.push_back(static_cast<std::uint8_t>(kHexDigits[b >> 4]));
    out.push_back(static_cast<std::uint8_t>(kHexDigits[b & 0x0F]));
  }
}

void put_json_string(SecretBytes& out, std::string_view text) {
  out.push_back('"');
  for (const char ch : text) {
    // Unsigned, because a plain char may be signed: bytes of a UTF-8 sequence would then be
    // negative, fall below 0x20 and be escaped one by one.
    const auto c = static_cast<std::uint8_t>(ch);
    switch (c) {
      case '"': put_text(out, "\\\""); break;
      case '\\': put_text(out, "\\\\"); break;
      case '\n': put_text(out, "\\n"); break;
      case '\r': put_text(out, "\\r"); break;
      case '\t': put_text(out, "\\t"); break;
      case '\b': put_text(out, "\\b"); break;
      case '\f': put_text(out, "\\f"); break;
      default:
        if (c < 0x20) {
          put_text(out, "\\u00");
          out.push_back(static_cast<std::uint8_t>(kHexDigits[c >> 4]));
          out.push_back(static_cast<std::uint8_t>(kHexDigits[c & 0x0F]));
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

wire::ProtocolError identity_error(std::string_view what) {
  return wire::error_new(wire::ErrorCode::MalformedFrame, "identity: " + std::string(what));
}

// The members as read; the key texts live in self-wiping buffers.
struct RawRecord {
  std::optional<SecretBytes> private_hex;
  std::optional<SecretBytes> public_hex;
  std::optional<std::string> name;
  std::optional<std::uint8_t> role;
};

std::expected<RawRecord, std::string> parse_record(ByteView text) {
  JsonScan scan(text);
  RawRecord raw;
  if (!scan.take('{')) return std::unexpected(scan.error_here("expected an object"));
  auto duplicate = [](std::string_view name) { return "duplicate member " + std::string(name); };
  // An empty object skips the loop and then fails as lacking "private", the first name in the list
  // below.
  if (!scan.take('}')) {
    while (true) {
      auto key = scan.key();
      if (!key) return std::unexpected(key.error());
      if (!scan.take(':')) return std::unexpected(scan.error_here("expected ':'"));
      if (*key == "private" || *key == "public") {
        auto& slot = *key == "private" ? raw.private_hex : raw.public_hex;
        if (slot) return std::unexpected(duplicate(*key));
        slot.emplace();
        slot->reserve(text.size());  // no reallocation: the key text has one home
        if (auto s = scan.string(*slot); !s) return std::unexpected(s.error() + " in " + *key);
      } else if (*key == "name") {
        if (raw.name) return std::unexpected(duplicate(*key));
        SecretBytes bytes;
        if (auto s = scan.string(bytes); !s) return std::unexpected(s.error() + " in name");
        raw.name.emplace(bytes.begin(), bytes.end());
      } else if (*key == "role") {
        if (raw.role) return std::unexpected(duplicate(*key));
        auto n = scan.unsigned_number(255);
        if (!n) return std::unexpected(n.error() + " in role");
        // The limit of 255 above keeps this cast from cutting anything off.
        raw.role = static_cast<std::uint8_t>(*n);
      } else if (auto skipped = scan.skip_value(); !skipped) {
        // Unknown members are passed over but must still be well-formed, or the whole record is
        // refused.
        return std::unexpected(skipped.error());
      }
      // After a comma another member must follow, so a trailing comma fails in key().
      if (scan.take(',')) continue;
      if (scan.take('}')) break;
      return std::unexpected(scan.error_here("expected ',' or '}'"));
    }
  }
  if (!scan.at_end()) return std::unexpected(scan.error_here("trailing characters"));
  for (const auto& [present, name] : {std::pair{raw.private_hex.has_value(), "private"},
                                      std::pair{raw.public_hex.has_value(), "public"},
                                      std::pair{raw.name.has_value(), "name"},
                                      std::pair{raw.role.has_value(), "role"}})
    if (!present) return std::unexpected("missing member " + std::string(name));
  return raw;
}

}  // namespace

std::expected<void, wire::ProtocolError> save_id_record(keystore::KeyStore& store, const IdRecord& record) {
  SecretBytes json;
  json.reserve(256 + 6 * record.name.size());
  put_text(json, "{\n  \"private\": \"");
  put_hex(json, record.private_key.view());
  put_text(json, "\",\n  \"public\": \"");
  put_hex(json, record.public_key);
  put_text(json, "\",\n  \"name\": ");
  put_json_string(json, record.name);
  put_text(json, ",\n  \"role\": ");
  put_text(json, std::to_string(record.role));
  put_text(json, "\n}");
  return store.put(kIdentityEntry, json);  // json wipes itself when it goes
}

std::expected<std::optional<IdRecord>, wire::ProtocolError> load_id_record(keystore::KeyStore& store) {
  auto stored = store.get(kIdentityEntry);
  if (!stored) return std::unexpected(stored.error());
  // Only a missing entry gives nullopt. load_static_key answers nullopt by making and saving a new
  // key, so a damaged record has to be an error or it would be overwritten.
  if (!*stored) return std::optional<IdRecord>{};
  auto raw = parse_record(**stored);
  if (!raw) return std::unexpected(identity_error(raw.error()));
  auto private_key = keystore::parse_identity_key(as_chars(*raw->private_hex));
  if (!private_key) return std::unexpected(private_key.error());
  auto public_key = keystore::parse_identity_key(as_chars(*raw->public_hex));
  if (!public_key) return std::unexpected(public_key.error());
  // Recomputing the public key catches halves from different pairs. The legacy import relies on
  // this, since it saves the two halves unchecked.
  if (crypto::x25519_public_from_private(*private_key) != public_key->array())
    return std::unexpected(identity_error("public key does not match private key"));
  std::optional<IdRecord> record(std::in_place);
  record->private_key = *private_key;
  record->public_key = public_key->array();
  record->name = std::move(*raw->name);
  // The role is taken as stored; it is not compared with kPcRole.
  record->role = *raw->role;
  return record;
}

std::optional<platform::SecretBytes> legacy_raw_key(ByteView bytes) {
  // A 64-byte JSON text is left to load_id_record, which then reports what is wrong with it.
  if (bytes.size() != 64 || is_json_document(bytes)) return std::nullopt;
  return platform::SecretBytes(bytes.begin(), bytes.end());
}

std::optional<keystore::TlsIdentity> parse_legacy_tls_identity(ByteView bytes) {
  if (bytes.size() < 4) return std::nullopt;
  // Computed in 64 bits so that n + 5 cannot wrap even for the largest length. Bytes 00 00 01 00
  // give n = 256: at least 261 bytes are needed, and the key starts at offset 260.
  const std::uint64_t n = (std::uint64_t{bytes[0]} << 24) | (std::uint64_t{bytes[1]} << 16) |
                          (std::uint64_t{bytes[2]} << 8) | std::uint64_t{bytes[3]};
  if (bytes.size() < n + 5) return std::nullopt;
  const ByteView cert = bytes.subspan(4, static_cast<std::size_t>(n));
  // Only the certificate is examined; the key bytes are passed on as they are.
  if (!keystore::spki_from_cert_der(cert)) return std::nullopt;
  keystore::TlsIdentity identity;
  identity.cert.assign(cert.begin(), cert.end());
  const ByteView key = bytes.subspan(4 + static_cast<std::size_t>(n));
  identity.key.assign(key.begin(), key.end());
  return identity;
}

}  // namespace velkrin::host
