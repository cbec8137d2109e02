/*
 * Decides which texts may name a store entry and makes the error for those that may not.
 */
#include "core/keystore/key_store.h"

namespace velkrin::keystore {

bool is_valid_id(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  // Both would pass the character test below.
  if (name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

wire::ProtocolError bad_secret_name() { return wire::error_new(wire::ErrorCode::MalformedFrame, "secret name"); }

}  // namespace velkrin::keystore
