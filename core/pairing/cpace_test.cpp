/*
 * Checks the CPace building blocks against fixed vectors, then runs whole exchanges between
 * cpace_start and cpace_finish on one side and a small Phone on the other. The vector tests follow
 * the computation step by step, from generator string to ISK, so the first mismatch shows which
 * step is off. The exchange tests compare the ISKs of both sides and the confirmation tags, and
 * look into the state for the scalar's range and its wiping.
 */
#include "core/pairing/cpace.h"

#include <gtest/gtest.h>

#include "core/crypto/random.h"
#include "core/pairing/labels.h"
#include "core/testing/test_util.h"

namespace velkrin::pairing {
namespace {

using velkrin::testing::hex;
using velkrin::testing::unhex;

crypto::RistrettoScalar scalar_from_hex(std::string_view h) {
  crypto::RistrettoScalar s;
  const auto b = unhex(h);
  std::copy(b.begin(), b.end(), s.data());
  return s;
}

// The ristretto255 / SHA-512 test vectors of the CFRG CPace draft (appendix
// B.3): generator, both shares, the shared point and the
// initiator/responder ISK.
TEST(CpaceVectors, Ristretto255Sha512) {
  const Bytes prs = to_bytes("Password");
  const Bytes ci = unhex("0b415f696e69746961746f720b425f726573706f6e646572");
  const Bytes sid = unhex("7e4b4791d6a8ef019b936c79fb7f2c57");

  const auto gen = cpace_generator_string(prs, ci, sid);
  // The 8-byte password uses 1 + 1 + 8 + 1 + 17 = 28 bytes of the first block, which leaves 100
  // zeros behind the length byte 0x64.
  EXPECT_EQ(hex(gen),
            "11435061636552697374726574746f3235350850617373776f726464"
            "00000000000000000000000000000000000000000000000000000000"
            "00000000000000000000000000000000000000000000000000000000"
            "00000000000000000000000000000000000000000000000000000000"
            "00000000000000000000000000000000180b415f696e69746961746f"
            "720b425f726573706f6e646572107e4b4791d6a8ef019b936c79fb7f"
            "2c57");
  EXPECT_EQ(hex(crypto::sha512(gen)),
            "da6d3ddc8802fca9058755ffd3ebde08a9c2c74945901a258482a288b6663af06bf645c93cd1c51512307199c80e84908916d983"
            "b34af77205f90851a657ee27");
  const auto g = cpace_generator(prs, ci, sid);
  EXPECT_EQ(hex(g), "222b6b195fe84b1652badb6f6a3ae3d24341e7306967f0b8115b40d5698c7e56");

  const auto ya = scalar_from_hex("da3d23700a9e5699258aef94dc060dfda5ebb61f02a5ea77fad53f4ff0976d08");
  const auto yb = scalar_from_hex("d2316b454718c35362d83d69df6320f38578ed5984651435e2949762d900b80d");
  const auto Ya = crypto::ristretto_scalarmult(ya, g);
  const auto Yb = crypto::ristretto_scalarmult(yb, g);
  ASSERT_TRUE(Ya && Yb);
  EXPECT_EQ(hex(*Ya), "d6bac480f2c386c394efc7c47adb9925dcd2630b64f240c50f8d0eec482b9157");
  EXPECT_EQ(hex(*Yb), "3ea7e0b19560d7c0b0f5734f63b955286dfa8232b5ebe63324e2d9e7433f7258");

  // Each side multiplies the other's share by its own scalar; both products are ya * yb * g, so
  // they must agree.
  const auto ka = cpace_shared_point(ya, *Yb);
  const auto kb = cpace_shared_point(yb, *Ya);
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(hex(*ka), "80b69a8a76457ab6a4d7f887a4bf6b55a2f80ac19c333f917a05fc9887c8b40f");
  EXPECT_EQ(*kb, *ka);

  // Calls cpace_isk directly because the vector has its own associated data, while cpace_finish
  // fixes "initiator" and "responder".
  const auto isk = cpace_isk(sid, *ka, *Ya, to_bytes("ADa"), *Yb, to_bytes("ADb"));
  EXPECT_EQ(hex(isk.view()),
            "b69effbf61b51d56401c0f65601abe428de8206feaaf0e32198896dcae7b35cd2b38950a39dfd5d4a79164614c2984f7daa460b5"
            "88c1e80c3fa2068af7900447");
}

// Draft B.3.10 and B.3.11: a valid point, a non-canonical encoding and the
// identity.
TEST(CpaceVectors, SharesThatMustBeRefused) {
  const auto s = scalar_from_hex("7cd0e075fa7955ba52c02759a6c90dbbfc10e6d40aea8d283e407d88cf538a05");
  // The same scalar first succeeds with a valid point, so the refusals below come from the shares
  // and not from the scalar.
  const auto ok = cpace_shared_point(s, unhex("2c3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(hex(*ok), "7c13645fe790a468f62c39beb7388e541d8405d1ade69d1778c5fe3e7f6b600e");

  struct Bad {
    const char* what;
    std::string share;
    const char* message;
  };
  // The message tells which stage refused. Only the identity, 32 zero bytes, decodes and fails
  // after the multiplication; the others stop at decoding. The high-bit case is the valid share
  // with its last byte changed from 0x1c to 0x9c.
  const std::vector<Bad> cases = {
      {"draft's invalid point", "2b3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c",
       "invalid CPace share"},
      {"identity", std::string(64, '0'), "identity CPace share"},
      {"high bit of last byte", "2c3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a59c",
       "invalid CPace share"},
      {"field element p (non-canonical zero)", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "invalid CPace share"},
      {"negative field element 1", "0100000000000000000000000000000000000000000000000000000000000000",
       "invalid CPace share"},
      {"short", "2c3c6b8c", "invalid CPace share"},
  };
  for (const auto& c : cases) {
    const auto r = cpace_shared_point(s, unhex(c.share));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error(), wire::error_new(203, c.message)) << c.what;
  }
}

TEST(LvCat, Leb128Lengths) {
  EXPECT_EQ(hex(lv_cat({})), "");
  // An empty part still adds its length byte 00, so it isn't lost from the result.
  EXPECT_EQ(hex(lv_cat({to_bytes(""), to_bytes("1234")})), "000431323334");
  // 127 is the last length that fits one byte; 128 needs two, 80 01. The third group of digits is
  // the first zero byte of the content.
  EXPECT_EQ(hex(lv_cat({Bytes(127, 0)})).substr(0, 4), "7f00");
  EXPECT_EQ(hex(lv_cat({Bytes(128, 0)})).substr(0, 6), "800100");
  EXPECT_EQ(hex(lv_cat({Bytes(300, 0)})).substr(0, 6), "ac0200");
  EXPECT_EQ(lv_cat({Bytes(300, 0)}).size(), 302u);
}

TEST(CpaceGenerator, PaddingFillsTheFirstHashBlock) {
  const Bytes sid(32, 0x55);
  const auto six = cpace_generator_string(to_bytes("123456"), as_bytes(kCpaceChannelLabel), sid);
  // The first block has 128 bytes; the 16-byte label and the 32-byte session id add 17 and 33 with
  // their prefixes, giving 178.
  EXPECT_EQ(six.size(), 178u);
  // Skips the DSI with its prefix (18 bytes) and the PIN with its prefix (7), so the index is 25
  // and the zeros run from 26 to 127.
  EXPECT_EQ(six[18 + 1 + 6], 102);  // zpad length byte
  EXPECT_EQ(std::count(six.begin() + 26, six.begin() + 128, 0), 102);
  EXPECT_EQ(six[128], 16);  // CI starts the second block

  // Longer passwords shrink the padding until there is none.
  EXPECT_EQ(cpace_generator_string(Bytes(107, '1'), {}, {})[18 + 1 + 107], 1);
  // 107 bytes use 127 of the block and leave one zero; 108 fill it exactly, yet the padding's
  // length byte stays, as 00.
  EXPECT_EQ(cpace_generator_string(Bytes(108, '1'), {}, {})[18 + 1 + 108], 0);
  // A length of 200 takes a two-byte prefix, hence 18 + 2. The string is already past one block,
  // so no padding is added.
  EXPECT_EQ(cpace_generator_string(Bytes(200, '1'), {}, {})[18 + 2 + 200], 0);
}

// The phone's side of the exchange, written from the same building blocks.
struct Phone {
  crypto::RistrettoScalar scalar = crypto::ristretto_random_scalar();
  CpaceShare share{};
  Phone(std::string_view pin, ByteView sid) {
    share = *crypto::ristretto_scalarmult(scalar, cpace_generator(as_bytes(pin), as_bytes(kCpaceChannelLabel), sid));
  }
  // Must use the order and the two role texts of cpace_finish, with the phone's own share first.
  // It dereferences k unchecked, so pc_share has to be a valid share.
  Isk isk(ByteView sid, ByteView pc_share) const {
    const auto k = cpace_shared_point(scalar, pc_share);
    return cpace_isk(sid, *k, share, to_bytes("initiator"), pc_share, to_bytes("responder"));
  }
};

TEST(Cpace, SamePinSameIsk) {
  Bytes sid(32);
  crypto::random_bytes(sid);
  const Phone phone("048213", sid);
  auto st = cpace_start("048213", sid);
  // Copied out first, because cpace_finish takes the state over.
  const auto yr = st.share;
  const auto isk = cpace_finish(std::move(st), phone.share, yr, phone.share);
  ASSERT_TRUE(isk.has_value());
  EXPECT_EQ(isk->array(), phone.isk(sid, yr).array());

  // Confirmation: both tags over sid || Y_i || Y_r with distinct keys.
  const auto keys = cpace_confirm_keys(*isk);
  EXPECT_NE(keys.key_a.array(), keys.key_b.array());
  const auto tag_a = cpace_confirm_tag(keys.key_a, sid, phone.share, yr);
  const auto tag_b = cpace_confirm_tag(keys.key_b, sid, phone.share, yr);
  EXPECT_TRUE(cpace_verify_confirm(keys.key_a, sid, phone.share, yr, tag_a));
  // The first refusal comes from the other side's key, the second from the right key over swapped
  // shares.
  EXPECT_FALSE(cpace_verify_confirm(keys.key_a, sid, phone.share, yr, tag_b));
  EXPECT_FALSE(cpace_verify_confirm(keys.key_a, sid, yr, phone.share, tag_a));
}

TEST(Cpace, WrongPinOrSwappedSharesGiveAnotherIsk) {
  Bytes sid(32, 7);
  const Phone phone("111111", sid);
  auto st = cpace_start("111112", sid);
  const auto yr = st.share;
  const auto isk = cpace_finish(std::move(st), phone.share, yr, phone.share);
  // A wrong PIN is no error for cpace_finish: it yields an ISK, and only comparing keys or tags
  // shows the difference.
  ASSERT_TRUE(isk.has_value());
  EXPECT_NE(isk->array(), phone.isk(sid, yr).array());

  const Phone phone2("222222", sid);
  auto st2 = cpace_start("222222", sid);
  const auto yr2 = st2.share;
  // PIN and peer share are right here, so both sides reach the same point; only the order of the
  // shares in the hash differs.
  const auto swapped = cpace_finish(std::move(st2), yr2, phone2.share, phone2.share);
  ASSERT_TRUE(swapped.has_value());
  EXPECT_NE(swapped->array(), phone2.isk(sid, yr2).array());
}

TEST(Cpace, EveryRunDrawsANewScalar) {
  const Bytes sid(32, 1);
  const auto a = cpace_start("123456", sid);
  const auto b = cpace_start("123456", sid);
  // Equal PIN and session id give the same generator, so different shares can only come from
  // different scalars.
  EXPECT_NE(a.share, b.share);
  EXPECT_EQ(a.sid, sid);
  EXPECT_LT(a.scalar.data()[31], 0x10);
}

TEST(Cpace, FinishWipesTheScalarAlsoOnFailure) {
  const Bytes sid(32, 2);
  const Phone phone("123456", sid);
  for (const bool good : {true, false}) {
    auto st = cpace_start("123456", sid);
    const auto yr = st.share;
    // Zeros decode as the identity, so this failure happens after the scalar has been used, not at
    // decoding.
    const Bytes bad(32, 0);
    const auto r = cpace_finish(std::move(st), phone.share, yr, good ? ByteView(phone.share) : ByteView(bad));
    EXPECT_EQ(r.has_value(), good);
    if (!good) {
      EXPECT_EQ(r.error(), wire::error_new(203, "identity CPace share"));
    }
    const std::array<std::uint8_t, 32> zero{};
    // Looks at the caller's object: moving the state only copies the scalar's bytes, so without
    // the explicit wipe in cpace_finish they would still be here.
    EXPECT_EQ(st.scalar.array(), zero);  // NOLINT(bugprone-use-after-move): checking the wipe
  }
}

}  // namespace
}  // namespace velkrin::pairing
