/*
 * Checks how an authorization header becomes a principal, by calling the walk over a device list
 * directly and by going through the locked store. Small helpers build tokens, device entries and
 * headers, so a test states only what differs. The direct tests pass no origin, so a development
 * token given to them always counts; the origin is applied in authorize_request, which the later
 * tests call with a shared store. The last test checks the address rule that decides whether an
 * origin may use that token.
 */
#include "host/https/authorize.h"

#include <gtest/gtest.h>

#include "core/encoding/encoding.h"
#include "host/https/https_server.h"

namespace velkrin::host {
namespace {

// Gives a repeatable 32-byte token. Sums wrap at 256: seed 1 yields 1, 14, 27 and, at index 20,
// 261 - 256 = 5. Different seeds from 0 to 255 differ in every byte.
Bytes token_bytes(std::uint8_t seed) {
  Bytes t(32);
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(seed + i * 13);
  return t;
}

// Keeps only the hash of the token, as a real entry does. Without a token http_token is left as
// the entry's default, which must match nothing.
identity::TrustedDevice device(std::string id, std::optional<Bytes> token, bool revoked = false) {
  identity::TrustedDevice d;
  d.device_id = std::move(id);
  if (token) d.http_token = stored_http_token(*token);
  d.revoked = revoked;
  return d;
}

blob::HeaderPairs auth(std::string value) { return {{"authorization", std::move(value)}}; }

// Carries the raw token in base64url; hashing is left to the code under test.
std::string velkrin(const Bytes& token) { return "Velkrin " + encoding::base64url_encode(token); }

// The member names matter: authorizer_state takes the addresses of `mutex` and `store`, and its
// pointers keep this whole record alive.
struct SharedTrust {
  std::mutex mutex;
  identity::TrustStore store;
};

TEST(Authorize, PairedDeviceByToken) {
  const auto ta = token_bytes(1);
  const auto tb = token_bytes(2);
  const std::vector<identity::TrustedDevice> devices = {device("phone-a", ta), device("phone-b", tb)};
  EXPECT_EQ(authorize_with_devices(devices, std::nullopt, auth(velkrin(tb))), std::optional<std::string>("phone-b"));
  EXPECT_EQ(authorize_with_devices(devices, std::nullopt, {{"Authorization", velkrin(ta)}}),
            std::optional<std::string>("phone-a"));
  // The scheme's case and extra spaces around the token make no difference.
  for (std::string v : {"velkrin " + encoding::base64url_encode(ta), "VELKRIN " + encoding::base64url_encode(ta),
                        "Velkrin   " + encoding::base64url_encode(ta) + " "}) {
    EXPECT_EQ(authorize_with_devices(devices, std::nullopt, auth(v)), std::optional<std::string>("phone-a")) << v;
  }
  // The stored hash itself is no token.
  EXPECT_EQ(authorize_with_devices(devices, std::nullopt, auth("Velkrin " + *devices[0].http_token)), std::nullopt);
  EXPECT_EQ(authorize_with_devices(devices, std::nullopt, auth(velkrin(token_bytes(3)))), std::nullopt);
  EXPECT_EQ(authorize_with_devices(devices, std::nullopt, {}), std::nullopt);
  EXPECT_EQ(authorize_with_devices(devices, std::nullopt, auth("Velkrin")), std::nullopt);
}

TEST(Authorize, FirstOfTwoDevicesWithOneTokenWins) {
  const auto t = token_bytes(5);
  // The entry without a token comes first, so the walk must step over it and then keep store
  // order.
  const std::vector<identity::TrustedDevice> devices = {device("x", std::nullopt), device("first", t),
                                                        device("second", t)};
  EXPECT_EQ(authorize_with_devices(devices, std::nullopt, auth(velkrin(t))), std::optional<std::string>("first"));
}

TEST(Authorize, RevokedAndBrokenEntriesNeverMatch) {
  const auto t = token_bytes(7);
  auto odd = device("odd", t);
  // 63 digits, an odd count that cannot be whole bytes.
  odd.http_token = odd.http_token->substr(1);
  auto not_hex = device("nothex", t);
  (*not_hex.http_token)[0] = 'g';
  // Dropping two digits leaves 62: valid hex, but 31 bytes instead of 32.
  auto short_hash = device("short", t);
  short_hash.http_token = short_hash.http_token->substr(2);
  // All four entries derive from the token presented below, so only revocation or the damage can
  // explain the refusal.
  const std::vector<identity::TrustedDevice> devices = {device("revoked", t, true), odd, not_hex, short_hash};
  EXPECT_EQ(authorize_with_devices(devices, std::nullopt, auth(velkrin(t))), std::nullopt);
}

TEST(Authorize, DevelopmentToken) {
  const std::optional<std::string> dev = std::string("letmein-123");
  EXPECT_EQ(authorize_with_devices({}, dev, auth("Bearer letmein-123")), std::optional<std::string>("dev"));
  EXPECT_EQ(authorize_with_devices({}, dev, auth("  Bearer letmein-123  ")), std::optional<std::string>("dev"));
  // Unlike the device scheme, "Bearer" must match in case, and the token in full: one character
  // less or more is refused.
  for (std::string v : {"bearer letmein-123", "BEARER letmein-123", "Bearer letmein-12", "Bearer letmein-1234",
                        "Bearer", "Velkrin letmein-123"}) {
    EXPECT_EQ(authorize_with_devices({}, dev, auth(v)), std::nullopt) << v;
  }
  EXPECT_EQ(authorize_with_devices({}, std::nullopt, auth("Bearer letmein-123")), std::nullopt);
  // A development token that is set but empty must not let in a bearer header that carries none.
  EXPECT_EQ(authorize_with_devices({}, std::string(), auth("Bearer ")), std::nullopt);
  // A device token still wins over the bearer form when both could apply.
  const auto t = token_bytes(9);
  const std::vector<identity::TrustedDevice> one = {device("p", t)};
  EXPECT_EQ(authorize_with_devices(one, dev, auth(velkrin(t))), std::optional<std::string>("p"));
}

TEST(Authorize, ReadsTheSharedStoreLive) {
  auto shared = std::make_shared<SharedTrust>();
  // Built while the store is still empty: the state points into the record, so later changes show
  // without building it again.
  const auto state = authorizer_state(std::nullopt, shared);
  const auto t = token_bytes(11);
  const RequestOrigin from{};
  EXPECT_EQ(authorize_request(state, auth(velkrin(t)), from), std::nullopt);
  {
    // The block must end before the next authorize_request, which takes this same non-recursive
    // mutex.
    std::lock_guard lock(shared->mutex);
    shared->store.devices.push_back(device("new", t));
  }
  EXPECT_EQ(authorize_request(state, auth(velkrin(t)), from), std::optional<std::string>("new"));
  {
    std::lock_guard lock(shared->mutex);
    identity::revoke_trusted_device(shared->store.devices, "new");
  }
  EXPECT_EQ(authorize_request(state, auth(velkrin(t)), from), std::nullopt);
}

TEST(Authorize, DevelopmentTokenOnlyWhereTheOriginAllowsIt) {
  auto shared = std::make_shared<SharedTrust>();
  const auto t = token_bytes(13);
  shared->store.devices.push_back(device("phone", t));
  const auto state = authorizer_state(std::string("letmein-123"), shared);
  const RequestOrigin allowed{true};
  const RequestOrigin refused{false};
  EXPECT_EQ(authorize_request(state, auth("Bearer letmein-123"), allowed), std::optional<std::string>("dev"));
  // Otherwise it is an unknown token, exactly like a wrong one.
  EXPECT_EQ(authorize_request(state, auth("Bearer letmein-123"), refused), std::nullopt);
  // A default origin refuses too, so a caller that never fills it in does not open the development
  // token.
  EXPECT_EQ(authorize_request(state, auth("Bearer letmein-123"), RequestOrigin{}), std::nullopt);
  // Paired phones are not concerned.
  EXPECT_EQ(authorize_request(state, auth(velkrin(t)), refused), std::optional<std::string>("phone"));
}

TEST(Authorize, DevTokenAcceptedOnlyInDevelopmentFromLoopback) {
  struct Case {
    const char* address;
    bool loopback;
  };
  // Covers the whole IPv4 loopback block and its IPv6-mapped form, a neighbour just outside it,
  // and text that only begins like a loopback address or is a host name.
  const Case cases[] = {
      {"127.0.0.1", true},       {"127.45.6.7", true}, {"::1", true},      {"::ffff:127.0.0.1", true},
      {"192.168.1.20", false},   {"10.0.0.1", false},  {"0.0.0.0", false}, {"::ffff:192.168.1.20", false},
      {"fe80::1", false},        {"128.0.0.1", false}, {"?", false},       {"", false},
      {"127.0.0.1.evil", false}, {"localhost", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accepts_dev_token(true, c.address), c.loopback) << c.address;
    // Outside development mode even loopback peers are refused.
    EXPECT_FALSE(accepts_dev_token(false, c.address)) << c.address;
  }
  EXPECT_FALSE(HttpsServerConfig{}.development);  // off unless the host asks for it
}

}  // namespace
}  // namespace velkrin::host
