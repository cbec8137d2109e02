/*
 * Runs UserProtector against the provider of the login that runs the tests. Each test takes a
 * protector from the fixture, protects known bytes and checks what unprotect gives back: the same
 * bytes, or the error code that tells why not. The refusals come from two places, the checks
 * unprotect makes itself and the provider's own verdict, and the table of cases reaches both.
 */
#include "platform/user_protect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

namespace velkrin::platform {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

class UserProtect : public ::testing::Test {
 protected:
  // EXPECT and not ASSERT, since gtest's fatal assertions work only in functions that return void.
  UserProtector user() {
    auto p = UserProtector::create();
    EXPECT_TRUE(p) << p.error().message();
    return *p;
  }
  const std::vector<std::uint8_t> entropy_ = bytes_of("velkrin-test-entropy");
};

TEST_F(UserProtect, RoundTripsWithTheSameEntropy) {
  const auto me = user();
  const auto secret = bytes_of("the private key of the HTTPS identity");
  auto blob = me.protect(secret, entropy_, "Velkrin key");
  ASSERT_TRUE(blob) << blob.error().message();
  // std::search gives the end when nothing matches, so this holds only if the plain secret does
  // not appear in the blob.
  EXPECT_EQ(std::search(blob->begin(), blob->end(), secret.begin(), secret.end()), blob->end());

  auto plain = me.unprotect(*blob, entropy_);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(std::vector<std::uint8_t>(plain->begin(), plain->end()), secret);

  // Twice the same data gives two different blobs that both open.
  auto again = me.protect(secret, entropy_, "Velkrin key");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *blob);
  EXPECT_TRUE(me.unprotect(*again, entropy_));

  // Empty data is tried with empty and with real entropy, as blob_of replaces the pointer of each
  // empty span. The blob of no bytes still has to be longer than the 20 bytes unprotect asks for.
  for (const auto& entropy : {std::vector<std::uint8_t>{}, entropy_}) {
    auto empty = me.protect({}, entropy, "");
    ASSERT_TRUE(empty) << empty.error().message();
    auto opened = me.unprotect(*empty, entropy);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_TRUE(opened->empty());
  }
}

TEST_F(UserProtect, RefusesBlobsThatAreAlteredOrOpenedWithOtherEntropy) {
  const auto me = user();
  auto blob = me.protect(bytes_of("secret"), entropy_, "Velkrin key");
  ASSERT_TRUE(blob);
  auto flipped_tail = *blob;
  // The first 20 bytes stay as they were, so the blob passes the check of its start and it is the
  // provider that refuses it.
  flipped_tail.back() ^= 0x01;
  auto bad_start = *blob;
  bad_start[0] = 'X';
  // 16 bytes are fewer than the 20 of the blob start, so the size check refuses them before any
  // comparison.
  const std::vector<std::uint8_t> short_blob(blob->begin(), blob->begin() + 16);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> blob;
    std::vector<std::uint8_t> entropy;
    UserProtectErrc expected;
  };
  const Case cases[] = {
      {"other entropy", *blob, bytes_of("velkrin-test-entropx"), UserProtectErrc::damaged},
      {"no entropy", *blob, {}, UserProtectErrc::damaged},
      {"a flipped last bit", flipped_tail, entropy_, UserProtectErrc::damaged},
      {"a truncated blob", short_blob, entropy_, UserProtectErrc::not_a_protected_blob},
      {"another signature", bad_start, entropy_, UserProtectErrc::not_a_protected_blob},
      {"nothing", {}, entropy_, UserProtectErrc::not_a_protected_blob},
      {"our own stand-in's format", bytes_of("VKUP\x01 some bytes that follow the header"), entropy_,
       UserProtectErrc::not_a_protected_blob},
  };
  for (const auto& c : cases) {
    auto r = me.unprotect(c.blob, c.entropy);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), make_error_code(c.expected)) << c.what << ": " << r.error().message();
  }
}

TEST_F(UserProtect, ThreadsProtectAtTheSameTime) {
  constexpr int kThreads = 8;
  // Sized before the threads start, so each writes only its own element and no lock is needed. A
  // failed protect leaves its element empty, which unprotect then refuses below.
  std::vector<std::vector<std::uint8_t>> blobs(kThreads);
  {
    // The jthread destructors join at the end of this block, so all the blobs are written before
    // they are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        auto b = user().protect(bytes_of("racer " + std::to_string(i)), entropy_, "");
        if (b) blobs[static_cast<std::size_t>(i)] = *b;
      });
  }
  for (int i = 0; i < kThreads; ++i) {
    auto plain = user().unprotect(blobs[static_cast<std::size_t>(i)], entropy_);
    ASSERT_TRUE(plain) << i << ": " << plain.error().message();
    EXPECT_EQ(std::string(plain->begin(), plain->end()), "racer " + std::to_string(i));
  }
}

}  // namespace
}  // namespace velkrin::platform
