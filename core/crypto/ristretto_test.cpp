#include "core/crypto/ristretto.h"

#include <gtest/gtest.h>

#include "core/testing/test_util.h"

namespace velkrin::crypto {
namespace {

using velkrin::testing::unhex;

// RFC 9496 section A.1 gives 2 * base point; the others are its bad
// encodings (section A.2) and the draft CPace vectors' invalid point.
TEST(RistrettoDecoding, CanonicalEncodingsOnly) {
  struct Case {
    const char* what;
    const char* hex;
    bool decodes;
    bool valid_point;  // decodes and is not the identity
  };
  const Case cases[] = {
      {"identity", "0000000000000000000000000000000000000000000000000000000000000000", true, false},
      {"2B", "6a493210f7499cd17fecb510ae0cea23a110e8d5b901f8acadd3095c73a3b919", true, true},
      {"2B with the top bit set", "6a493210f7499cd17fecb510ae0cea23a110e8d5b901f8acadd3095c73a3b999", false, false},
      {"non-canonical field element", "00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false, false},
      {"p itself", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false, false},
      {"negative", "0100000000000000000000000000000000000000000000000000000000000000", false, false},
      {"not on the curve", "2b3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c", false, false},
  };
  for (const auto& c : cases) {
    const auto b = unhex(c.hex);
    EXPECT_EQ(ristretto_decodes(b), c.decodes) << c.what;
    EXPECT_EQ(ristretto_is_valid_point(b), c.valid_point) << c.what;
    EXPECT_EQ(ristretto_scalarmult(ristretto_random_scalar(), b).has_value(), c.valid_point) << c.what;
  }
}

}  // namespace
}  // namespace velkrin::crypto
