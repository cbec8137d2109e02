#pragma once
// Who sent an HTTPS request: the paired device whose HTTP token the
// "authorization" header carries, or "dev" for the development bearer token.
// The development token counts only when the request's origin allows it
// (development mode and a loopback peer, RequestOrigin); otherwise it is
// refused like any unknown token.
//
// trusted.json keeps only the SHA-256 of each device's HTTP token (64
// lower-case hex digits under "http_token"); a presented token is hashed and
// compared with every stored hash in constant time.
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core/blob/http_fields.h"
#include "core/bytes.h"
#include "core/crypto/hash.h"
#include "core/identity/trust_store.h"
#include "host/https/blob_pipeline.h"

namespace velkrin::host {

struct AuthorizerState {
  std::optional<std::string> dev_token;  // VELKRIN_DEV_TOKEN at start-up
  // The host's trust store and its lock, held for one walk over the devices.
  std::shared_ptr<std::mutex> trust_mutex;
  std::shared_ptr<const identity::TrustStore> trust_store;
};

// The state over any shared trust-store record with members `mutex` and
// `store` (the host's), sharing its ownership.
template <typename SharedTrust>
AuthorizerState authorizer_state(std::optional<std::string> dev_token, const std::shared_ptr<SharedTrust>& shared) {
  AuthorizerState s;
  s.dev_token = std::move(dev_token);
  s.trust_mutex = std::shared_ptr<std::mutex>(shared, &shared->mutex);
  s.trust_store = std::shared_ptr<const identity::TrustStore>(shared, &shared->store);
  return s;
}

// The principal of a request, or nullopt. Takes the trust-store lock for one
// walk; never fails and logs nothing. Any thread.
std::optional<std::string> authorize_request(const AuthorizerState& state, const blob::HeaderPairs& headers,
                                             const RequestOrigin& origin);

// The walk itself over devices the caller has locked.
std::optional<std::string> authorize_with_devices(std::span<const identity::TrustedDevice> devices,
                                                  const std::optional<std::string>& dev_token,
                                                  const blob::HeaderPairs& headers);

// What trusted.json stores for a device's token (keystore::http_token_digest_hex).
std::string stored_http_token(ByteView token);

}  // namespace velkrin::host
