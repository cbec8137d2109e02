#include "core/identity/device_id.h"

#include <gtest/gtest.h>

#include <numeric>

#include "core/crypto/random.h"
#include "core/testing/test_util.h"

namespace velkrin::identity {
namespace {

TEST(DeviceIdText, KnownTexts) {
  DeviceId zeros{};
  EXPECT_EQ(device_id_text(zeros), std::string(26, 'a'));

  DeviceId ones;
  ones.fill(0xFF);
  EXPECT_EQ(device_id_text(ones), std::string(25, '7') + "4");

  DeviceId counting;
  std::iota(counting.begin(), counting.end(), std::uint8_t{0});
  EXPECT_EQ(device_id_text(counting), "aaaqeayeaudaocajbifqydiob4");
}

TEST(DeviceIdText, OnlyLowerCaseBase32Characters) {
  for (int i = 0; i < 200; ++i) {
    StaticPublicKey key;
    crypto::random_bytes(key);
    const auto text = device_id_text_for_key(key);
    ASSERT_EQ(text.size(), kDeviceIdTextSize);
    EXPECT_EQ(text.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos) << text;
  }
}

// The label's effect is checked against the phone's own derivation in the
// end-to-end tests; here only that the id is a function of the whole key.
TEST(DeviceId, EveryKeyByteMatters) {
  StaticPublicKey key{};
  const auto base = device_id_from_key(key);
  EXPECT_EQ(device_id_from_key(key), base);
  for (std::size_t i = 0; i < key.size(); ++i) {
    auto k = key;
    k[i] ^= 0x01;
    EXPECT_NE(device_id_from_key(k), base) << i;
  }
}

}  // namespace
}  // namespace velkrin::identity
