/*
 * Checks the encoders against known texts and the decoders against both those texts and malformed
 * ones. Results are dereferenced without a prior check where success is expected, so a decoder
 * that wrongly refuses is undefined behaviour here, not a neat failure.
 */
#include "core/encoding/encoding.h"

#include <gtest/gtest.h>

namespace velkrin::encoding {
namespace {

TEST(Hex, RoundTripAndRefusals) {
  EXPECT_EQ(hex_encode(as_bytes("\x01\xab\xff")), "01abff");
  EXPECT_EQ(*hex_decode("01ABff"), to_bytes("\x01\xab\xff"));
  EXPECT_FALSE(hex_decode("0"));
  EXPECT_FALSE(hex_decode("0g"));
  EXPECT_TRUE(hex_decode("")->empty());
}

// RFC 4648 section 10 vectors, for every alphabet.
TEST(Base64, Rfc4648Vectors) {
  const char* in[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar"};
  const char* b64[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
  const char* b64url[] = {"", "Zg", "Zm8", "Zm9v", "Zm9vYg", "Zm9vYmE", "Zm9vYmFy"};
  const char* b32[] = {"", "my", "mzxq", "mzxw6", "mzxw6yq", "mzxw6ytb", "mzxw6ytboi"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(base64_encode(as_bytes(in[i])), b64[i]);
    EXPECT_EQ(*base64_decode(b64[i]), to_bytes(in[i]));
    EXPECT_EQ(base64url_encode(as_bytes(in[i])), b64url[i]);
    EXPECT_EQ(*base64url_decode(b64url[i]), to_bytes(in[i]));
    EXPECT_EQ(base32_encode(as_bytes(in[i])), b32[i]);
    EXPECT_EQ(*base32_decode(b32[i]), to_bytes(in[i]));
  }
}

TEST(Base64, StrictDecoding) {
  // These cover wrong length, set unused bits ("Zh=="), too much or misplaced padding, characters
  // of the other alphabet, and a space.
  const char* bad_b64[] = {"Zg", "Zg=", "Zh==", "Z===", "Zm9v=", "Zm=v", "Zm9-", "Zm9_", " Zm9v"};
  for (const char* t : bad_b64) EXPECT_FALSE(base64_decode(t)) << t;
  const char* bad_url[] = {"Zg==", "Zg=", "Zh", "Z", "Zm9+", "Zm9/", "Zm9v "};
  for (const char* t : bad_url) EXPECT_FALSE(base64url_decode(t)) << t;
  // 32 bytes give 43 characters whose last carries two unused zero bits.
  const Bytes key(32, 0xff);
  const auto text = base64url_encode(key);
  EXPECT_EQ(text.size(), 43u);
  EXPECT_EQ(*base64url_decode(text), key);
  std::string odd = text;
  // 256 bits fill 42 digits and leave 4 bits, so the true last digit is 111100, '8'. '_' is
  // 111111, which differs in just the two unused bits.
  odd.back() = '_';  // sets the unused bits
  EXPECT_FALSE(base64url_decode(odd));
}

TEST(Base32, DeviceIdForm) {
  Bytes id(16);
  for (int i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(base32_encode(id), "aaaqeayeaudaocajbifqydiob4");
  EXPECT_EQ(*base32_decode("AAAQEAYEAUDAOCAJBIFQYDIOB4"), id);
  // The last digit holds 3 data bits: '4' is 11100, while '5' is 11101.
  EXPECT_FALSE(base32_decode("aaaqeayeaudaocajbifqydiob5"));  // unused bits set
  EXPECT_FALSE(base32_decode("my======"));
  EXPECT_FALSE(base32_decode("m"));
  // The length is possible here, so it is the table that refuses '1'.
  EXPECT_FALSE(base32_decode("m1"));
}

}  // namespace
}  // namespace velkrin::encoding
