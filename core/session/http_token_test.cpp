#include "core/session/http_token.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/testing/test_util.h"

namespace velkrin::session {
namespace {

// openssl's HKDF (no salt) with the same label is the outside judge.
TEST(HttpToken, IsHkdfOfTheHandshakeHashUnderItsLabel) {
  crypto::Sha256Digest hash{};
  for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<std::uint8_t>(i * 7 + 1);
  auto out = testing::run_capture("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:" + testing::hex(hash) +
                                  " -kdfopt 'info:velkrin http token v1' HKDF");
  ASSERT_TRUE(out) << "openssl kdf failed";
  std::string want;
  for (char c : *out)
    if (std::isxdigit(static_cast<unsigned char>(c))) want += static_cast<char>(std::tolower(c));
  EXPECT_EQ(testing::hex(derive_http_token(hash).view()), want);
}

}  // namespace
}  // namespace velkrin::session
