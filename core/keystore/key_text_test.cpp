/*
 * Checks both parsers on good texts and on texts that break one rule or another, and the token
 * digest against a fixed value. Refusals are compared with the whole error, so a message that told
 * one cause from another would fail.
 */
#include "core/keystore/key_text.h"

#include <gtest/gtest.h>

#include <string>

#include "core/testing/test_util.h"

namespace velkrin::keystore {
namespace {

using velkrin::testing::hex;

TEST(IdentityKey, AcceptsSixtyFourHexDigitsOfEitherCase) {
  const std::string lower = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  std::string upper = lower;
  // The inner cast is needed because toupper is undefined for negative char values other than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& text : {lower, upper}) {
    auto key = parse_identity_key(text);
    ASSERT_TRUE(key) << text;
    EXPECT_EQ(hex(key->view()), lower);
  }
}

TEST(IdentityKey, RefusesEveryOtherForm) {
  const std::string good(64, 'a');
  // The last four texts keep 64 characters, so a length check alone would let them through.
  const std::string cases[] = {
      std::string(62, 'a'),   // 31 bytes
      std::string(66, 'a'),   // 33 bytes
      std::string(63, 'a'),   // odd length
      "",                     //
      good.substr(0, 63) + "g",
      good.substr(0, 63) + " ",
      " " + good.substr(1),
      good.substr(0, 62) + "0x",
  };
  for (const auto& text : cases) {
    auto key = parse_identity_key(text);
    ASSERT_FALSE(key) << '"' << text << '"';
    EXPECT_EQ(key.error(), wire::error_new(101, "identity key")) << text;
  }
}

// 32 bytes 0x00..0x1f; the last character carries four zero unused bits.
constexpr std::string_view kToken = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

TEST(HttpToken, AcceptsTheBase64urlFormOfThirtyTwoBytes) {
  auto token = parse_http_token(kToken);
  ASSERT_TRUE(token);
  EXPECT_EQ(hex(token->view()), "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

  // The two characters that base64url has instead of "+" and "/".
  auto url = parse_http_token("-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_8");
  ASSERT_TRUE(url);
  // "-" stands for 62 and "_" for 63, so "-_-_" is 111110 111111 111110 111111, the bytes 0xFB
  // 0xFF 0xBF.
  EXPECT_EQ(url->data()[0], 0xFB);
  EXPECT_EQ(url->data()[1], 0xFF);
  EXPECT_EQ(url->data()[31], 0xFF);
}

TEST(HttpToken, RefusesEveryMalformedFormWithOneMessage) {
  const std::string good(kToken);
  struct Case {
    const char* what;
    std::string text;
  };
  // The 42-character row ends in "h", whose unused bits are not zero; the 31-byte row is correct
  // base64url, so only the size check in take_32 can refuse it. A last group of one character
  // holds six bits, too few for a byte, which rules out 41. Changing the final "8" (60) to "9"
  // (61) flips only a bit that belongs to no byte.
  const Case cases[] = {
      {"trailing padding", good + "="},
      {"44 characters", good + "A"},
      {"42 characters", good.substr(0, 42)},
      {"41 characters, an impossible length", std::string(41, 'A')},
      {"31 bytes exactly", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg"},
      {"33 bytes", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g"},
      {"standard alphabet +", "+" + good.substr(1)},
      {"standard alphabet /", good.substr(0, 20) + "/" + good.substr(21)},
      {"non-zero unused bits", good.substr(0, 42) + "9"},
      {"padding inside", good.substr(0, 20) + "=" + good.substr(21)},
      {"white space", good.substr(0, 42) + " "},
      {"empty", ""},
      {"non-ASCII", good.substr(0, 41) + "\xc3\xa9"},
      {"NUL byte", good.substr(0, 42) + std::string(1, '\0')},
  };
  for (const auto& c : cases) {
    auto token = parse_http_token(c.text);
    ASSERT_FALSE(token) << c.what;
    EXPECT_EQ(token.error(), wire::error_new(101, "bad base64url field")) << c.what;
  }
}

TEST(HttpToken, StoredFormIsTheHexOfItsSha256) {
  // SHA-256 of the 32 bytes 0x00..0x1f, from Python's hashlib.
  Bytes token(32);
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(i);
  // The digest is taken over the raw 32 bytes; hashing the 43-character text would give another
  // value.
  EXPECT_EQ(http_token_digest_hex(token), "630dcd2966c4336691125448bbb25b4ff412a49c732db2c8abc1b8581bd710dd");
}

}  // namespace
}  // namespace velkrin::keystore
