#pragma once
// A key store held in memory: for tests, and for runs that must not touch the
// user's keys. Entries are wiped when replaced, removed or when the store goes.
#include <map>
#include <mutex>

#include "core/keystore/key_store.h"

namespace velkrin::keystore {

// Thread-safe: every operation takes the store's mutex for its whole step.
class MemoryKeyStore : public KeyStore {
 public:
  std::expected<std::optional<SecretBuffer>, wire::ProtocolError> get(std::string_view name) override;
  std::expected<void, wire::ProtocolError> put(std::string_view name, ByteView bytes) override;
  std::expected<bool, wire::ProtocolError> remove(std::string_view name) override;
  std::expected<std::vector<std::string>, wire::ProtocolError> list() override;

 private:
  std::mutex mutex_;
  std::map<std::string, SecretBuffer, std::less<>> entries_;  // guarded by mutex_
};

}  // namespace velkrin::keystore
