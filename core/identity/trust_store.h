#pragma once
// The PC's list of paired phones and its file, trusted.json.
//
// The host keeps one TrustStore under its trust-store lock; callers hold that
// lock while they search or change `devices` and while save_trust_store
// writes. None of these functions locks anything itself.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/identity/device_id.h"
#include "core/wire/protocol_error.h"

namespace velkrin::identity {

// One paired phone. Field order is the file's key order.
struct TrustedDevice {
  std::string device_id;  // device_id_text of the phone's static key
  std::string static_pk;  // 64 lower-case hex digits
  std::string name;
  std::uint8_t role = 0;
  std::uint64_t paired_at_ms = 0;
  std::uint64_t last_seen_ms = 0;
  std::optional<std::string> http_spki_sha256;  // 64 lower-case hex digits
  std::optional<std::uint16_t> http_port;
  std::optional<std::string> http_token;  // 64 lower-case hex digits; dropped on revoke
  bool auto_accept = false;
  bool revoked = false;
  std::optional<std::string> last_addr;

  bool operator==(const TrustedDevice&) const = default;
};

struct TrustStore {
  std::vector<TrustedDevice> devices;  // file order; new devices at the end
  // Where the store was loaded from and is saved to; never written into the
  // file. Without a path, saving does nothing.
  std::optional<std::filesystem::path> path;
};

// Reads trusted.json. A missing file gives an empty store with the path; an
// unreadable one the Io error; bad content 101 "trust store: <what> at line L
// column C". Runs once at start-up, before the store is shared.
std::expected<TrustStore, wire::ProtocolError> load_trust_store(const std::filesystem::path& path);

// The content rules of load_trust_store over text already in memory (no path).
std::expected<TrustStore, wire::ProtocolError> parse_trust_store(std::string_view json);

// The file's exact text: two-space indentation, all twelve keys per device in
// order, null for absent values, no final line break.
std::string trust_store_json(std::span<const TrustedDevice> devices);

// Writes the devices to the store's path through trusted.tmp, flushed to disk,
// then renamed over trusted.json. On failure the old file stays, the
// temporary file is removed and the Io error is returned.
std::expected<void, wire::ProtocolError> save_trust_store(const TrustStore& store);

// Marks revoked, and drops the HTTP token of, every device whose device_id
// equals id or, when id has at least 8 characters, whose static_pk starts with
// id (case-sensitive). True when any matched. Does not save.
bool revoke_trusted_device(std::vector<TrustedDevice>& devices, std::string_view id);

enum class TrustState : std::uint8_t { trusted = 0, revoked = 1, unknown = 2 };

struct TrustLookup {
  TrustState state = TrustState::unknown;
  const TrustedDevice* device = nullptr;  // into the searched list; null when unknown
};

// The first device whose static_pk is the key's lower-case hex: trusted or
// revoked with that record, else unknown. The pointer is valid while the
// caller holds the lock and does not change the list.
TrustLookup trusted_revoked_state(std::span<const TrustedDevice> devices,
                                  std::span<const std::uint8_t, kStaticKeySize> static_pk);

}  // namespace velkrin::identity
