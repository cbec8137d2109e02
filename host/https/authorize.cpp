#include "host/https/authorize.h"

#include "core/crypto/secure.h"
#include "core/encoding/encoding.h"
#include "core/keystore/key_text.h"

namespace velkrin::host {

namespace {

// Every byte pair is looked at; no early exit.
bool equal_32(const crypto::Sha256Digest& a, ByteView b) {
  if (b.size() != a.size()) return false;
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
  }
  // Keep the compiler from turning the loop into an early-exit compare.
  volatile std::uint8_t sink = diff;
  return sink == 0;
}

}  // namespace

std::string stored_http_token(ByteView token) { return keystore::http_token_digest_hex(token); }

std::optional<std::string> authorize_with_devices(std::span<const identity::TrustedDevice> devices,
                                                  const std::optional<std::string>& dev_token,
                                                  const blob::HeaderPairs& headers) {
  const auto value = blob::find_header(headers, "authorization");
  if (!value) return std::nullopt;

  if (auto token = blob::product_token(*value)) {
    auto presented = crypto::sha256(token->view());
    std::optional<std::string> principal;
    for (const auto& device : devices) {
      if (device.revoked || !device.http_token) continue;
      auto stored = encoding::hex_decode(*device.http_token);
      if (!stored || stored->size() != presented.size()) continue;
      // The walk goes on after a match so that its time does not tell where
      // (or whether) a device matched.
      if (equal_32(presented, *stored) && !principal) principal = device.device_id;
    }
    crypto::secure_wipe(MutableByteView(presented));
    if (principal) return principal;
  }

  if (dev_token && blob::bearer_matches(*value, *dev_token)) return std::string("dev");
  return std::nullopt;
}

std::optional<std::string> authorize_request(const AuthorizerState& state, const blob::HeaderPairs& headers,
                                             const RequestOrigin& origin) {
  // Outside development mode, or from another machine, the development token
  // is as good as none.
  static const std::optional<std::string> kNone;
  const auto& dev_token = origin.dev_token_allowed ? state.dev_token : kNone;
  if (!state.trust_mutex || !state.trust_store) {
    return authorize_with_devices({}, dev_token, headers);
  }
  std::lock_guard lock(*state.trust_mutex);
  return authorize_with_devices(state.trust_store->devices, dev_token, headers);
}

}  // namespace velkrin::host
