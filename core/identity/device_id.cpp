/*
 * Derives a device's id by hashing a label and its key, and writes that id as text.
 */
#include "core/identity/device_id.h"

#include <algorithm>

#include "core/bytes.h"
#include "core/crypto/hash.h"
#include "core/encoding/encoding.h"
#include "core/pairing/labels.h"

namespace velkrin::identity {

DeviceId device_id_from_key(std::span<const std::uint8_t, kStaticKeySize> static_pk) {
  crypto::Sha256 h;
  // The label goes in before the key; swapping the two updates would change every id.
  h.update(as_bytes(pairing::kDeviceIdLabel));
  h.update(static_pk);
  const auto digest = h.finish();
  DeviceId id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

std::string device_id_text(const DeviceId& id) { return encoding::base32_encode(ByteView(id)); }

}  // namespace velkrin::identity
