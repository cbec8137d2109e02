/*
 * Keeps named secrets in a sorted map behind one mutex. Names are checked before the lock is
 * taken, since that check needs no shared state, and get and list hand out copies, so nothing a
 * caller holds points into the map.
 */
#include "core/keystore/memory_key_store.h"

namespace velkrin::keystore {

std::expected<std::optional<SecretBuffer>, wire::ProtocolError> MemoryKeyStore::get(std::string_view name) {
  if (!is_valid_id(name)) return std::unexpected(bad_secret_name());
  std::lock_guard lock(mutex_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::optional<SecretBuffer>{};
  return std::optional<SecretBuffer>(it->second);
}

std::expected<void, wire::ProtocolError> MemoryKeyStore::put(std::string_view name, ByteView bytes) {
  if (!is_valid_id(name)) return std::unexpected(bad_secret_name());
  SecretBuffer value(bytes.begin(), bytes.end());
  std::lock_guard lock(mutex_);
  // Replaces an entry that is already there, where a plain insert would keep the old value. The
  // bytes were copied before the lock was taken.
  entries_.insert_or_assign(std::string(name), std::move(value));
  return {};
}

std::expected<bool, wire::ProtocolError> MemoryKeyStore::remove(std::string_view name) {
  if (!is_valid_id(name)) return std::unexpected(bad_secret_name());
  std::lock_guard lock(mutex_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::expected<std::vector<std::string>, wire::ProtocolError> MemoryKeyStore::list() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [name, value] : entries_) names.push_back(name);  // std::map keeps byte order
  return names;
}

}  // namespace velkrin::keystore
