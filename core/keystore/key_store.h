#pragma once
// The store of the PC's long-lived named secrets (its Noise static key, its
// HTTPS identity), reached through an interface so that the host chooses
// where they live and tests can use memory.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/wire/protocol_error.h"
#include "platform/secret_bytes.h"

namespace velkrin::keystore {

// A growable buffer that overwrites its whole capacity with zeros before the
// memory is released (also on every reallocation). Secrets read from a store
// come in one; the caller owns it.
using SecretBuffer = platform::SecretBytes;

// Whether a text may name an entry: 1 to 64 characters from a-z, 0-9, "-",
// "." and "_", other than "." and "..". Names become file names, so nothing
// else (no upper case, no separators) is let through.
bool is_valid_id(std::string_view name);

// Contract for every implementation:
// - Names are checked with is_valid_id first; a bad name fails with
//   101 "secret name" before anything else happens.
// - Failures of the store itself are ProtocolError values (Io for file and
//   protection failures); nothing throws.
// - A store has no lock of its own unless it says so: several threads may use
//   it for different names, but one name is written from one place only.
class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // The entry's bytes, or nullopt when no entry of that name exists.
  virtual std::expected<std::optional<SecretBuffer>, wire::ProtocolError> get(std::string_view name) = 0;
  // Stores bytes under name, replacing an earlier entry as one step: a reader
  // sees the old entry or the new one, never a mix.
  virtual std::expected<void, wire::ProtocolError> put(std::string_view name, ByteView bytes) = 0;
  // Removes the entry; false when there was none.
  virtual std::expected<bool, wire::ProtocolError> remove(std::string_view name) = 0;
  // The names of all entries, sorted in byte order. Stored names that fail
  // is_valid_id are skipped.
  virtual std::expected<std::vector<std::string>, wire::ProtocolError> list() = 0;
};

// The refusal of a name that fails is_valid_id: 101 "secret name".
wire::ProtocolError bad_secret_name();

}  // namespace velkrin::keystore
