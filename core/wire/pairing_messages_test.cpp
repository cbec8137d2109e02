/*
 * Checks the pairing bodies in both directions. Hand-built CBOR maps are wrapped in whole frames
 * and sent through decode_core_message, then compared with an expected struct or error; encoded
 * frames are compared with fixed hex. The decoding cases sit in local tables walked by one loop,
 * and each failure prints the case's name.
 */
#include "core/wire/pairing_messages.h"

#include <gtest/gtest.h>

#include "core/testing/cbor_build.h"
#include "core/testing/protocol_expect.h"
#include "core/testing/test_util.h"
#include "core/wire/core_message.h"

namespace velkrin::wire {
namespace {

namespace cb = velkrin::testing::cb;
using velkrin::testing::fails_with;
using velkrin::testing::hex;

// The length in bytes is 3 * n, which shows that the name limit counts bytes and not characters:
// 21 characters give 63 bytes and pass, 22 give 66 and are refused.
std::string threes(int n) {  // n characters of three UTF-8 bytes each
  std::string s;
  for (int k = 0; k < n; ++k) s += "\xE2\x82\xAC";
  return s;
}

TEST(PairRecordDecode, ChecksAndDefaults) {
  const auto M = ErrorCode::MalformedFrame;
  struct Case {
    const char* name;
    Bytes body;
    // Chooses the branch in the loop: a value must be decoded exactly, while an empty optional
    // means that code and msg are expected instead.
    std::optional<PairRecord> want;
    ErrorCode code = ErrorCode::Ok;
    const char* msg = nullptr;
  };
  const Bytes h32(32, 9);
  // Limits are tried on both sides: names of 63 and 64 bytes, pins of 31, 32 and 33. The number
  // 70000 does not fit the 16-bit port, 256 is one too many for the 8-bit role, and 2^32 one too
  // many for caps. Null and undefined both read as an absent optional field. The case with a long
  // name and a 16-byte pin breaks two rules at once, to fix which one is reported.
  const Case cases[] = {
      {"63-byte name", cb::map({{"name", cb::t(std::string(63, 'n'))}, {"role", cb::u(1)}}),
       PairRecord{std::string(63, 'n'), 1, {}, {}, 0}},
      {"64-byte name", cb::map({{"name", cb::t(std::string(64, 'n'))}, {"role", cb::u(1)}}), {},
       ErrorCode::FrameTooLarge, "device name too large"},
      {"21 three-byte characters", cb::map({{"name", cb::t(threes(21))}, {"role", cb::u(1)}}),
       PairRecord{threes(21), 1, {}, {}, 0}},
      {"22 three-byte characters", cb::map({{"name", cb::t(threes(22))}, {"role", cb::u(1)}}), {},
       ErrorCode::FrameTooLarge, "device name too large"},
      {"all fields", cb::map({{"name", cb::t("p")}, {"role", cb::u(1)}, {"http_spki_sha256", cb::b(h32)},
                              {"http_port", cb::u(41772)}, {"caps", cb::u(0xFFFFFFFF)}}),
       PairRecord{"p", 1, h32, 41772, 0xFFFFFFFF}},
      {"missing role", cb::map({{"name", cb::t("p")}}), {}, M, "cbor: missing field \"role\""},
      {"spki null", cb::map({{"name", cb::t("p")}, {"role", cb::u(1)}, {"http_spki_sha256", cb::null()}}),
       PairRecord{"p", 1, {}, {}, 0}},
      {"port undefined", cb::map({{"name", cb::t("p")}, {"role", cb::u(1)}, {"http_port", cb::undefined()}}),
       PairRecord{"p", 1, {}, {}, 0}},
      {"spki 31", cb::map({{"name", cb::t("p")}, {"role", cb::u(1)}, {"http_spki_sha256", cb::b(31, 1)}}), {}, M,
       "pin must be 32 bytes"},
      {"spki 33", cb::map({{"name", cb::t("p")}, {"role", cb::u(1)}, {"http_spki_sha256", cb::b(33, 1)}}), {}, M,
       "pin must be 32 bytes"},
      {"spki empty", cb::map({{"name", cb::t("p")}, {"role", cb::u(1)}, {"http_spki_sha256", cb::b(0, 1)}}), {}, M,
       "pin must be 32 bytes"},
      {"long name before bad spki",
       cb::map({{"name", cb::t(std::string(64, 'n'))}, {"role", cb::u(1)}, {"http_spki_sha256", cb::b(16, 1)}}), {},
       ErrorCode::FrameTooLarge, "device name too large"},
      {"port 70000", cb::map({{"name", cb::t("p")}, {"role", cb::u(1)}, {"http_port", cb::u(70000)}}), {}, M,
       "cbor: ..."},
      {"role 256", cb::map({{"name", cb::t("p")}, {"role", cb::u(256)}}), {}, M, "cbor: ..."},
      {"caps 2^32", cb::map({{"name", cb::t("p")}, {"role", cb::u(1)}, {"caps", cb::u(1ull << 32)}}), {}, M,
       "cbor: ..."},
      {"name as bytes", cb::map({{"name", cb::b(2, 'a')}, {"role", cb::u(1)}}), {}, M, "cbor: ..."},
  };
  for (const auto& c : cases) {
    // Going through decode_core_message instead of the body decoder also covers the choice of
    // PairRecord for type 0x13.
    auto r = decode_core_message(Frame{c.body, 0x13, kFlagCbor});
    if (c.want) {
      // An ASSERT, because the next line dereferences r; a failure here ends the whole test, so
      // later cases do not run.
      ASSERT_TRUE(r) << c.name << ": " << r.error().debug();
      EXPECT_EQ(std::get<PairRecord>(*r), *c.want) << c.name;
    } else {
      EXPECT_TRUE(fails_with(r, c.code, c.msg)) << c.name;
    }
  }
}

TEST(PairProofsDecode, ThirtyTwoBytesInEitherForm) {
  const Bytes y = Bytes(32, 0xAB);
  struct Case {
    const char* name;
    std::uint8_t type;
    Bytes body;
    bool ok;
  };
  // The 32 bytes may come as a byte string or as an array of integers, but the length must be
  // exact in both forms. Unknown keys are ignored whether they stand after the wanted key
  // ("confirm extra key") or before it ("qr proof extra key").
  const Case cases[] = {
      {"pake", 0x10, cb::map({{"y", cb::b(y)}}), true},
      {"pake 31", 0x10, cb::map({{"y", cb::b(31, 1)}}), false},
      {"pake array 32", 0x10, cb::map({{"y", cb::byte_array(32, 0xAB)}}), true},
      {"pake array 31", 0x10, cb::map({{"y", cb::byte_array(31, 0xAB)}}), false},
      {"pake missing y", 0x10, cb::map({{"mac", cb::b(y)}}), false},
      {"confirm extra key", 0x11, cb::map({{"mac", cb::b(y)}, {"x", cb::u(1)}}), true},
      {"qr proof extra key", 0x12, cb::map({{"x", cb::t("?")}, {"mac", cb::b(y)}}), true},
      {"qr proof 33", 0x12, cb::map({{"mac", cb::b(33, 1)}}), false},
  };
  for (const auto& c : cases) {
    auto r = decode_core_message(Frame{c.body, c.type, kFlagCbor});
    if (!c.ok) {
      // A wrong length is already a CBOR failure here, as the field is a fixed array. The pin of a
      // PairRecord has a variable length, so its size gets a message of its own after decoding.
      EXPECT_TRUE(fails_with(r, ErrorCode::MalformedFrame, "cbor: ...")) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().debug();
    Bytes32 got{};
    // At most one of these matches. If none did, got would stay all zero and the comparison with y
    // would fail.
    if (auto* p = std::get_if<PairPake>(&*r)) got = p->y;
    if (auto* p = std::get_if<PairConfirm>(&*r)) got = p->mac;
    if (auto* p = std::get_if<PairQrProof>(&*r)) got = p->mac;
    EXPECT_EQ(Bytes(got.begin(), got.end()), y) << c.name;
  }
  // The body has only the key "y", which does not suit types 0x11 to 0x13, yet the missing flag is
  // what must be reported: the flag is checked before the body. The type is cast to int for
  // printing, since a uint8_t would print as a character.
  for (std::uint8_t type : {0x10, 0x11, 0x12, 0x13})
    EXPECT_TRUE(fails_with(decode_core_message(Frame{cb::map({{"y", cb::b(y)}}), type, 0}), ErrorCode::MalformedFrame,
                           "missing CBOR flag"))
        << int(type);
}

TEST(PairingEncode, GoldenBytes) {
  Bytes32 v{};
  // Each byte differs from the others, so a shifted or reordered value would show in the hex.
  for (std::size_t k = 0; k < 32; ++k) v[k] = static_cast<std::uint8_t>(k);
  const Frame pake = encode_pair_pake(v);
  EXPECT_EQ(pake.type, 0x10);
  EXPECT_EQ(pake.flags, 0x01);
  EXPECT_EQ(hex(pake.payload),
            "a1"        // map(1)
            "6179"      // "y"
            "5820"      // bytes(32)
            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // Ten hex digits are five bytes: the map header, 63 for a text of three bytes, and the three
  // letters of the key.
  EXPECT_EQ(hex(encode_pair_confirm(v).payload).substr(0, 10), "a1636d6163");  // {"mac": ...
  EXPECT_EQ(encode_pair_confirm(v).type, 0x11);
  EXPECT_EQ(encode_pair_qr_proof(v).type, 0x12);
  // The two bodies are identical, so only the frame type tells a confirm from a QR proof.
  EXPECT_EQ(encode_pair_qr_proof(v).payload, encode_pair_confirm(v).payload);
}

}  // namespace
}  // namespace velkrin::wire
