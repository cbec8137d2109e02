/*
 * Checks that wipe_memory zeroes the bytes it is given and no neighbours, and that a SecretBytes
 * keeps its contents when growth moves them to a new allocation.
 */
#include "platform/secret_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace velkrin::platform {
namespace {

TEST(SecretBytes, WipeMemoryClearsExactlyTheGivenRange) {
  std::array<std::uint8_t, 64> buffer;
  buffer.fill(0xA5);
  // Covers indexes 8 to 47, which leaves eight guard bytes before the range and sixteen after it.
  wipe_memory(buffer.data() + 8, 40);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + 8, [](auto b) { return b == 0xA5; }));
  EXPECT_TRUE(std::all_of(buffer.begin() + 8, buffer.begin() + 48, [](auto b) { return b == 0; }));
  EXPECT_TRUE(std::all_of(buffer.begin() + 48, buffer.end(), [](auto b) { return b == 0xA5; }));
  wipe_memory(nullptr, 0);  // nothing to do, no fault

  SecretBytes secret(100, 0x42);
  secret.resize(1000, 0x43);  // grows through a reallocation
  EXPECT_EQ(secret[0], 0x42);
  EXPECT_EQ(secret[999], 0x43);
}

}  // namespace
}  // namespace velkrin::platform
