/*
 * Checks the crypto wrappers against published test vectors, against libsodium and the b3sum tool
 * as outside references, and against each other where one-shot and incremental forms should agree.
 * The tests also pin down what must be refused: altered ciphertexts, short inputs, over-long key
 * derivations and degenerate curve points. Several reuse one object across calls on purpose, to
 * show that nothing from an earlier message or key leaks into the next result.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/crypto/aead.h"
#include "core/crypto/blake3.h"
#include "core/crypto/hash.h"
#include "core/crypto/random.h"
#include "core/crypto/ristretto.h"
#include "core/crypto/secure.h"
#include "core/crypto/x25519.h"
#include "core/testing/test_util.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::crypto {
namespace {

using velkrin::testing::hex;
using velkrin::testing::unhex;

// RFC 8439 section 2.8.2.
TEST(Aead, Rfc8439Vector) {
  Bytes key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  AeadNonce nonce{};
  auto n = unhex("070000004041424344454647");
  // The nonce is copied in by hand because nonce_from_counter leaves the first four bytes zero,
  // and this one begins with 07. The hex string has to decode to no more than 12 bytes, since the
  // copy does not check the array's bound.
  std::copy(n.begin(), n.end(), nonce.begin());
  const Bytes ad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string pt =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  const std::string ct_hex =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905"
      "d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116";
  const std::string tag_hex = "1ae10b594f09e26a7e902ecbd0600691";

  ChaChaPoly aead(key);
  Bytes sealed = aead.seal(nonce, ad, as_bytes(pt));
  EXPECT_EQ(hex(sealed), ct_hex + tag_hex);

  // In place with a detached tag, reusing the same object for both directions.
  Bytes data = to_bytes(pt);
  AeadTag tag{};
  ASSERT_TRUE(aead.seal_in_place(nonce, ad, MutableByteView(data), tag));
  EXPECT_EQ(hex(data), ct_hex);
  EXPECT_EQ(hex(tag), tag_hex);
  // data holds the ciphertext by now, so opening it in place has to bring the text back.
  ASSERT_TRUE(aead.open_in_place(nonce, ad, MutableByteView(data), tag));
  EXPECT_EQ(as_chars(data), pt);

  auto opened = aead.open(nonce, ad, sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(as_chars(*opened), pt);

  // Gathered from pieces that end inside and on the cipher's 64-byte blocks
  // and the MAC's 16-byte ones.
  for (const std::vector<std::size_t>& cuts :
       std::vector<std::vector<std::size_t>>{{1, 2, 3}, {16, 17}, {63}, {64}, {65, 100}, {0, 0, 114}}) {
    // The numbers in cuts are end offsets into the 114-byte text, not lengths: {16, 17} feeds 16
    // bytes, then 1, then the remaining 97.
    Bytes out(pt.size());
    // The rounds share one object and one nonce, so beginning again must also clear what the
    // previous message left in the context. Repeating a nonce is acceptable here only because the
    // message is the same each time.
    ASSERT_TRUE(aead.seal_begin(nonce, ad));
    std::size_t at = 0;
    for (std::size_t end : cuts) {
      ASSERT_TRUE(aead.seal_update(as_bytes(pt).subspan(at, end - at), out.data() + at));
      at = end;
    }
    // Feeds what follows the last cut. For {0, 0, 114} that is nothing, after two empty pieces and
    // the whole text, so empty updates must succeed and leave the result alone.
    ASSERT_TRUE(aead.seal_update(as_bytes(pt).subspan(at), out.data() + at));
    ASSERT_TRUE(aead.seal_finish(tag));
    EXPECT_EQ(hex(out) + hex(tag), ct_hex + tag_hex) << "first cut " << cuts[0];
  }
}

TEST(Aead, RejectsEveryTamperedPart) {
  Bytes key(32, 7);
  ChaChaPoly aead(key);
  const Bytes ad = to_bytes("header");
  const Bytes sealed = aead.seal(nonce_from_counter(5), ad, as_bytes("payload bytes"));
  // The 13-byte payload seals to 29 bytes: indexes 0 to 12 flip a ciphertext bit and 13 to 28 a
  // tag bit. The checks after the loop change the nonce, the associated data and the length, one
  // at a time.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(aead.open(nonce_from_counter(5), ad, bad)) << "flipped byte " << i;
  }
  EXPECT_FALSE(aead.open(nonce_from_counter(6), ad, sealed));
  EXPECT_FALSE(aead.open(nonce_from_counter(5), as_bytes("headex"), sealed));
  // One byte short of a tag, so there is no ciphertext length to work out.
  EXPECT_FALSE(aead.open(nonce_from_counter(5), ad, ByteView(sealed).first(15)));
  // Comes last to show that the input was valid all along and that the failed attempts left the
  // object usable.
  EXPECT_TRUE(aead.open(nonce_from_counter(5), ad, sealed));
}

TEST(Aead, EmptyPlaintextAndCounterNonce) {
  // Eight different byte values make the order visible: the lowest, 08, comes right after the four
  // zero bytes.
  EXPECT_EQ(hex(nonce_from_counter(0x0102030405060708ULL)), "000000000807060504030201");
  Bytes key(32, 1);
  ChaChaPoly aead(key);
  const Bytes sealed = aead.seal(nonce_from_counter(0), {}, {});
  EXPECT_EQ(sealed.size(), kAeadTagSize);
  auto opened = aead.open(nonce_from_counter(0), {}, sealed);
  ASSERT_TRUE(opened);
  // An empty message that verifies is an engaged optional with no bytes in it, which callers must
  // be able to tell from a refusal.
  EXPECT_TRUE(opened->empty());
}

// A key changed in place seals and opens as a cipher made with that key, and
// as libsodium does, whichever directions were set up before.
TEST(Aead, ChangedKeyIsTheNewKeyAlone) {
  const Bytes k1(32, 0x11), k2(32, 0x22);
  const Bytes msg = random_bytes(100);
  const AeadNonce nonce = nonce_from_counter(5);
  // The independent reference: libsodium's ChaCha20-Poly1305 (IETF) under k2.
  Bytes expected(msg.size() + kAeadTagSize);
  unsigned long long expected_len = 0;
  // sodium_init returns 1 when the library is already set up and a negative value on failure, so
  // only the sign is tested.
  ASSERT_EQ(sodium_init() < 0, false);
  // No associated data is passed, to match the empty view given to seal below. libsodium appends
  // the tag to the ciphertext, so the two outputs can be compared whole.
  ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_encrypt(expected.data(), &expected_len, msg.data(), msg.size(), nullptr,
                                                      0, nullptr, nonce.data(), k2.data()),
            0);
  // The values decide which contexts exist when set_key runs: 0 neither, 1 the sealing one, 2 the
  // opening one, 3 both. A missing context must take the new key from the stored copy, an existing
  // one from being rekeyed.
  for (const int used_before : {0, 1, 2, 3}) {  // bit 0: sealed, bit 1: opened
    SCOPED_TRACE(used_before);
    ChaChaPoly aead(k1);
    const Bytes under_k1 = aead.seal(nonce, {}, msg);
    // under_k1 had to be sealed first, which set up the sealing context; assigning a new cipher
    // gets rid of it.
    if (!(used_before & 1)) aead = ChaChaPoly(k1);  // a cipher that never sealed
    if (used_before & 2) {
      ASSERT_TRUE(aead.open(nonce, {}, under_k1));
    }
    aead.set_key(k2);
    EXPECT_EQ(aead.seal(nonce, {}, msg), expected);
    // The old key must be gone from the opening side too, whether its context was rekeyed or is
    // being created by this call.
    EXPECT_FALSE(aead.open(nonce, {}, under_k1));
    auto opened = aead.open(nonce, {}, expected);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, msg);
  }
}

TEST(Sha2, KnownDigests) {
  EXPECT_EQ(hex(sha256(as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha512(as_bytes("abc"))),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643c"
            "e80e2a9ac94fa54ca49f");
  Sha256 inc;
  inc.update(as_bytes("a"));
  inc.update(as_bytes("bc"));
  EXPECT_EQ(inc.finish(), sha256(as_bytes("abc")));
  // Joined from two parts, split anywhere, on both sides of a 64-byte block.
  const Bytes long_text = random_bytes(200);
  // Cuts of 0 and 200 leave the first or the second part empty, while 63 and 64 end just before
  // and exactly on a block edge.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{200}}) {
    const ByteView all(long_text);
    EXPECT_EQ(sha256_short(all.first(cut), all.subspan(cut)), sha256(all)) << cut;
  }
  EXPECT_EQ(hex(sha256_short(as_bytes("ab"), as_bytes("c"))), hex(sha256(as_bytes("abc"))));
}

// RFC 4231 test cases 1, 2, 3, 6 and 7.
TEST(Hmac, Rfc4231Vectors) {
  struct Case {
    Bytes key;
    std::string data;
    const char* mac;
  };
  // The 131-byte keys are longer than SHA-256's 64-byte block, so they take the path where HMAC
  // hashes the key first.
  const Case cases[] = {
      {Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {to_bytes("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(20, 0xaa), std::string(50, '\xdd'), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Bytes(131, 0xaa),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(hmac_sha256(c.key, as_bytes(c.data))), c.mac);
    HmacSha256 inc(c.key);
    // Feeding the data in two halves must not alter the MAC: "Hi There" goes in as "Hi T" and
    // "here".
    const auto half = c.data.size() / 2;
    inc.update(as_bytes(std::string_view(c.data).substr(0, half)));
    inc.update(as_bytes(std::string_view(c.data).substr(half)));
    EXPECT_EQ(hex(inc.finish()), c.mac);
  }
}

// RFC 5869 test cases 1 and 3.
TEST(Hkdf, Rfc5869Vectors) {
  const Bytes ikm(22, 0x0b);
  Bytes salt(13), info(10);
  for (int i = 0; i < 13; ++i) salt[i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 10; ++i) info[i] = static_cast<std::uint8_t>(0xf0 + i);
  EXPECT_EQ(hex(hkdf_extract(salt, ikm)), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // 42 bytes need two HMAC blocks, 32 bytes and then 10, so this covers both the chaining of
  // blocks and the cut of the last one.
  EXPECT_EQ(hex(*hkdf(salt, ikm, info, 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // An empty salt takes the branch that puts a block of zeros in its place.
  EXPECT_EQ(hex(hkdf_extract({}, ikm)), "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04");
  EXPECT_EQ(hex(*hkdf({}, ikm, {}, 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // 255 * 32 is 8160 bytes, the longest output HKDF allows with SHA-256: the limit itself must
  // pass and one byte more must fail.
  EXPECT_TRUE(hkdf_expand(Bytes(32, 1), {}, 255 * 32));
  EXPECT_FALSE(hkdf_expand(Bytes(32, 1), {}, 255 * 32 + 1));
}

// RFC 7748 section 6.1.
TEST(X25519, Rfc7748Vector) {
  X25519Private alice, bob;
  auto a = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto b = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  // The first byte, 0x77, is not a multiple of 8, so the expected results depend on X25519's
  // clamping of the scalar.
  std::copy(a.begin(), a.end(), alice.data());
  std::copy(b.begin(), b.end(), bob.data());
  const auto alice_pub = x25519_public_from_private(alice);
  const auto bob_pub = x25519_public_from_private(bob);
  EXPECT_EQ(hex(alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto s1 = x25519(alice, bob_pub);
  auto s2 = x25519(bob, alice_pub);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(hex(s1->view()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_TRUE(ct_equal(s1->view(), s2->view()));
  // A low-order point yields an all-zero secret, which is refused.
  EXPECT_FALSE(x25519(alice, Bytes(32, 0)));
  EXPECT_FALSE(x25519(alice, Bytes(31, 9)));
}

// RFC 9496 appendix A.1: multiples of the generator.
TEST(Ristretto, GeneratorMultiplesAndRefusals) {
  RistrettoScalar one, two;
  // Scalars are little-endian, so setting byte 0 alone makes 1 and 2. This relies on a new scalar
  // starting out as zeros.
  one.data()[0] = 1;
  two.data()[0] = 2;
  EXPECT_EQ(hex(*ristretto_scalarmult_base(one)), "e2f2ae0a6abc4e71a884a961c500515f58e30b6aa582dd8db6a65945e08d2d76");
  EXPECT_EQ(hex(*ristretto_scalarmult_base(two)), "6a493210f7499cd17fecb510ae0cea23a110e8d5b901f8acadd3095c73a3b919");
  const auto b = *ristretto_scalarmult_base(one);
  // The general multiplication applied to the generator must agree with the fixed-base one.
  EXPECT_EQ(*ristretto_scalarmult(two, b), *ristretto_scalarmult_base(two));
  EXPECT_TRUE(ristretto_is_valid_point(b));
  EXPECT_FALSE(ristretto_is_valid_point(Bytes(32, 0)));      // identity
  EXPECT_FALSE(ristretto_is_valid_point(Bytes(32, 0xff)));   // non-canonical
  EXPECT_FALSE(ristretto_scalarmult(two, Bytes(32, 0)));
  // Zero times the generator is the identity, which is refused as a result just as it is as an
  // input.
  RistrettoScalar zero;
  EXPECT_FALSE(ristretto_scalarmult_base(zero));
}

TEST(Secure, ConstantTimeEqualityAndWipe) {
  EXPECT_TRUE(ct_equal(as_bytes("abc"), as_bytes("abc")));
  EXPECT_FALSE(ct_equal(as_bytes("abc"), as_bytes("abd")));
  // Views of different lengths compare unequal, even when one is a prefix of the other.
  EXPECT_FALSE(ct_equal(as_bytes("abc"), as_bytes("ab")));
  EXPECT_TRUE(ct_equal({}, {}));
  Bytes secret(16, 0x5a);
  secure_wipe(MutableByteView(secret));
  EXPECT_EQ(secret, Bytes(16, 0));
}

TEST(Random, UniformStaysInRangeAndBytesDiffer) {
  for (int i = 0; i < 1000; ++i) EXPECT_LT(random_uniform(1000000), 1000000u);
  // Two honest 32-byte draws match with a chance of 1 in 2^256, so equality would mean a broken
  // generator.
  EXPECT_NE(random_bytes(32), random_bytes(32));
}

// The published BLAKE3 vector for empty input, then b3sum as an outside oracle.
TEST(Blake3, EmptyInputVector) {
  EXPECT_EQ(hex(blake3({})), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

// Supplies the same input twice, as a file for b3sum and in memory for the code under test.
// write_input and pattern must keep the same i % 251 rule, or the digests would differ for no
// fault of the hash. As 251 is prime, the pattern does not line up with the hash's power-of-two
// blocks and chunks.
class Blake3Oracle : public ::testing::Test {
 protected:
  std::filesystem::path write_input(std::size_t len) const {
    auto path = temp_ / ("b3_" + std::to_string(len));
    // The stream closes when the function returns, which flushes the data before b3sum reads the
    // file.
    std::ofstream f(path, std::ios::binary);
    for (std::size_t i = 0; i < len; ++i) f.put(static_cast<char>(i % 251));
    return path;
  }
  static Bytes pattern(std::size_t len) {
    Bytes b(len);
    for (std::size_t i = 0; i < len; ++i) b[i] = static_cast<std::uint8_t>(i % 251);
    return b;
  }
  platform::testing::TempDir temp_{"velkrin_b3"};
};

TEST_F(Blake3Oracle, MatchesB3sumInEveryMode) {
  VELKRIN_SKIP_WITHOUT_TOOL("b3sum");
  // Must be exactly 32 characters, as blake3_keyed aborts on another key length.
  const std::string key = "whats the Elvish word for friend";
  const std::string context = "BLAKE3 2019-12-27 16:29:52 test vectors context";
  // The lengths sit on and around the edges of BLAKE3's 64-byte blocks and 1024-byte chunks, then
  // run to many chunks.
  for (std::size_t len : {0u, 1u, 63u, 64u, 65u, 1023u, 1024u, 1025u, 2048u, 8193u, 31744u, 102400u}) {
    const auto path = write_input(len);
    const auto data = pattern(len);
    auto plain = velkrin::testing::run_capture("b3sum --no-names " + path.string());
    // printf '%s' adds no newline, which would make the key 33 bytes long.
    auto keyed = velkrin::testing::run_capture("printf '%s' '" + key + "' | b3sum --keyed --no-names " + path.string());
    auto derived = velkrin::testing::run_capture("b3sum --no-names --derive-key '" + context + "' " + path.string());
    // The output is captured by now, so the file goes before an assertion can leave the test
    // early.
    std::filesystem::remove(path);
    ASSERT_TRUE(plain && keyed && derived) << "b3sum is required";
    EXPECT_EQ(hex(blake3(data)) + "\n", *plain) << len;
    EXPECT_EQ(hex(blake3_keyed(as_bytes(key), data)) + "\n", *keyed) << len;
    EXPECT_EQ(hex(blake3_derive_key(context, data)) + "\n", *derived) << len;

    // Incremental in uneven pieces gives the same digest.
    Blake3 inc;
    // Pieces of 777 bytes straddle block and chunk edges: 1025 bytes go in as 777 and 248. A
    // length of 0 makes no update at all.
    for (std::size_t off = 0; off < len; off += 777) inc.update(ByteView(data).subspan(off, std::min<std::size_t>(777, len - off)));
    EXPECT_EQ(inc.finish(), blake3(data)) << len;
  }
}

TEST(Blake3, CopyForksTheState) {
  Blake3 h;
  h.update(as_bytes("prefix"));
  Blake3 fork = h;
  // Updated after the copy, so a state shared by the two objects would show in fork's digest.
  h.update(as_bytes("-more"));
  EXPECT_EQ(fork.finish(), blake3(as_bytes("prefix")));
  EXPECT_EQ(h.finish(), blake3(as_bytes("prefix-more")));
  Bytes xof(100);
  fork.finish(MutableByteView(xof));
  const auto d = fork.finish();
  EXPECT_TRUE(std::equal(d.begin(), d.end(), xof.begin()));  // XOF output begins with the digest
}

}  // namespace
}  // namespace velkrin::crypto
