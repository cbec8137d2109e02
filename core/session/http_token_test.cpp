#include "core/session/http_token.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/testing/test_util.h"

namespace velkrin::session {
namespace {

// openssl's HKDF (no salt) with the same label is the outside judge.
TEST(HttpToken, IsHkdfOfTheHandshakeHashUnderItsLabel) {
  VELKRIN_SKIP_WITHOUT_TOOL("openssl");
  crypto::Sha256Digest hash{};
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(i * 7 + 1);
  auto out = velkrin::testing::run_capture("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:" +
                                           velkrin::testing::hex(hash) + " -kdfopt 'info:velkrin http token v1' HKDF");
  ASSERT_TRUE(out) << "openssl kdf failed";
  std::string want;
  for (char c : *out)
    if (std::isxdigit(static_cast<unsigned char>(c))) want += static_cast<char>(std::tolower(c));
  EXPECT_EQ(velkrin::testing::hex(derive_http_token(hash).view()), want);
}

// The stored form is SHA-256 of the token (sha256sum is the judge); only the
// token itself, not the stored hash, is accepted when presented.
TEST(HttpToken, StoredFormIsTheHashAndOnlyTheTokenMatches) {
  VELKRIN_SKIP_WITHOUT_TOOL("sha256sum");
  crypto::Sha256Digest hash{};
  hash.fill(0x42);
  const auto token = derive_http_token(hash);
  auto out = velkrin::testing::run_capture("printf '" + [&] {
    std::string esc;
    for (auto b : token.view()) esc += fmt::format("\\{:03o}", b);
    return esc;
  }() + "' | sha256sum");
  ASSERT_TRUE(out);
  const std::string stored = stored_http_token(token);
  EXPECT_EQ(stored, out->substr(0, 64));
  EXPECT_TRUE(http_token_matches(stored, token.view()));
  EXPECT_FALSE(http_token_matches(stored, velkrin::testing::unhex(stored)));
  EXPECT_FALSE(http_token_matches("zz", token.view()));
  EXPECT_FALSE(http_token_matches(velkrin::testing::hex(token.view()), token.view()));
}

}  // namespace
}  // namespace velkrin::session
