/*
 * Checks the update frames in both directions: the binary data layout with its length limits, the
 * CBOR records with missing, oversized and extra fields, and the exact bytes the encoder writes.
 * Most tests decode a hand-built frame or encode a struct and then go back the other way, so a
 * change on one side only is noticed. offer_body supplies the offer that the record tests vary.
 */
#include "core/families/update.h"

#include <gtest/gtest.h>

#include "core/testing/cbor_build.h"
#include "core/testing/test_util.h"

namespace velkrin::families {
namespace {

namespace cb = velkrin::testing::cb;
using velkrin::testing::unhex;

// Entries stand in the order the encoder writes them, because one test compares the bytes. The
// parameters produce the broken variants: no minisig, or a v that may not fit its 8-bit field.
Bytes offer_body(bool with_minisig = true, std::uint64_t v = 1) {
  std::vector<cb::Entry> e = {{"v", cb::u(v)},
                              {"version", cb::t("1.2.3")},
                              {"name", cb::t("setup.exe")},
                              {"size", cb::u(1000)},
                              {"sha256", cb::b(32, 0xAB)}};
  if (with_minisig) e.emplace_back("minisig", cb::t("untrusted comment: x"));
  return cb::map_of(e);
}

// Covers the 16-byte head, then the limits on length and flags.
TEST(UpdateDecode, DataLayout) {
  // req_id 7 | offset 0x100000 = 1,048,576 | three data bytes
  Bytes p = unhex(
      "0000000000000007"
      "0000000000100000"
      "aabbcc");
  auto r = decode_update_message(Frame{p, UPDATE_DATA, 0});
  ASSERT_TRUE(r.is_message());
  EXPECT_EQ(std::get<UpdateData>(r.message()), (UpdateData{7, 1048576, unhex("aabbcc")}));
  EXPECT_EQ(encode_update_message(r.message()), (Frame{p, UPDATE_DATA, 0}));

  struct Case {
    std::size_t len;
    std::uint8_t flags;
    const char* text;  // nullptr: decodes
  };
  // Accepted lengths run from 16 to 16 + 262144 = 262160; the rows 15 and 16 + 262145 lie one step
  // outside.
  const Case cases[] = {
      {16, 0, nullptr},
      {16 + 262144, 0, nullptr},
      {15, 0, "update data length"},
      {16 + 262145, 0, "update data length"},
      {0, 0, "update data length"},
      {20, 1, "update data with flags"},
      {5, 1, "update data with flags"},  // the flags are judged first, whatever the length
  };
  for (const auto& c : cases) {
    auto d = decode_update_message(Frame{Bytes(c.len, 0x11), UPDATE_DATA, c.flags});
    if (!c.text) {
      ASSERT_TRUE(d.is_message()) << c.len;
      // At length 16 this expects 0 data bytes, at 262160 it expects 262144.
      EXPECT_EQ(std::get<UpdateData>(d.message()).data.size(), c.len - 16);
    } else {
      ASSERT_TRUE(d.is_malformed()) << c.len;
      EXPECT_EQ(d.error().message(), c.text) << c.len;
    }
  }
}

// Starts from a valid offer and changes one thing at a time, then looks at the result codes.
TEST(UpdateDecode, CborRecords) {
  auto offer = decode_update_message(Frame{offer_body(), UPDATE_OFFER, 1});
  ASSERT_TRUE(offer.is_message());
  const auto& o = std::get<UpdateOffer>(offer.message());
  EXPECT_EQ(o.v, 1);
  EXPECT_EQ(o.version, "1.2.3");
  EXPECT_EQ(o.sha256, Bytes(32, 0xAB));
  // The encoder writes the fields in table order: the same bytes come back.
  EXPECT_EQ(encode_update_message(offer.message()).payload, offer_body());

  EXPECT_TRUE(decode_update_message(Frame{offer_body(false), UPDATE_OFFER, 1}).is_malformed());
  // v is read into a std::uint8_t: 256 must fail rather than wrap to 0, while 255 on the next line
  // still fits.
  EXPECT_TRUE(decode_update_message(Frame{offer_body(true, 256), UPDATE_OFFER, 1}).is_malformed());
  EXPECT_TRUE(decode_update_message(Frame{offer_body(true, 255), UPDATE_OFFER, 1}).is_message());
  Bytes extra = offer_body();
  // A CBOR map of fewer than 24 entries keeps its count in the first byte, so adding 1 turns a6
  // into a7. The key and value appended below are the seventh entry.
  extra[0] += 1;  // one more entry in the map header
  append(extra, cb::t("note"));
  // An array as the value shows that an unknown key is skipped with its whole nested item, not
  // just one byte or number.
  append(extra, cb::array({cb::u(1), cb::t("x")}));
  EXPECT_TRUE(decode_update_message(Frame{extra, UPDATE_OFFER, 1}).is_message());
  auto no_flag = decode_update_message(Frame{offer_body(), UPDATE_OFFER, 0});
  ASSERT_TRUE(no_flag.is_malformed());
  EXPECT_EQ(no_flag.error().message(), "missing CBOR flag");

  auto result =
      decode_update_message(Frame{cb::map({{"req_id", cb::u(9)}, {"code", cb::t("teapot")}}), UPDATE_RESULT, 1});
  ASSERT_TRUE(result.is_message());
  EXPECT_EQ(std::get<UpdateResult>(result.message()), (UpdateResult{9, UpdateCode::Other}));
  // "teapot" is not kept: it was decoded to Other and is written as "unknown".
  EXPECT_EQ(encode_update_message(result.message()).payload, cb::map({{"req_id", cb::u(9)}, {"code", cb::t("unknown")}}));
  // The catch-all covers words only; a number in its place is malformed.
  EXPECT_TRUE(decode_update_message(Frame{cb::map({{"req_id", cb::u(9)}, {"code", cb::u(1)}}), UPDATE_RESULT, 1})
                  .is_malformed());

  // 0xCF and 0xD4 are the direct neighbours of the family's range 0xD0-0xD3.
  for (int t : {0xCF, 0xD4, 0xD7, 0x80})
    EXPECT_TRUE(decode_update_message(Frame{{}, static_cast<std::uint8_t>(t), 0}).is_not_mine()) << t;
}

TEST(UpdateEncode, GetIsAFourEntryMap) {
  // {"req_id": 1, "version": "2.0", "offset": 3145728 (1a 00300000), "len": 1048576 (1a 00100000)}
  const Frame f = encode_update_message(UpdateGet{1, "2.0", 3145728, 1048576});
  EXPECT_EQ(f.type, UPDATE_GET);
  EXPECT_EQ(f.flags, 1);
  // a4 is the map of four entries; each key is a length byte and its letters, such as 66 and
  // "req_id". Small numbers take one byte, and 1a introduces a 32-bit number.
  EXPECT_EQ(velkrin::testing::hex(f.payload),
            "a4"
            "667265715f6964"
            "01"
            "6776657273696f6e"
            "63322e30"
            "666f6666736574"
            "1a00300000"
            "636c656e"
            "1a00100000");
  EXPECT_EQ(encode_update_message(UpdateData{1, 2, {}}).payload.size(), 16u);
}

}  // namespace
}  // namespace velkrin::families

namespace velkrin::families {
namespace {

// Each code must survive the way out and back.
TEST(UpdateEncode, EveryResultCodeWritesItsWord) {
  namespace cb = velkrin::testing::cb;
  const struct {
    UpdateCode code;
    std::string_view word;
  } cases[] = {{UpdateCode::NoUpdate, "no_update"}, {UpdateCode::Changed, "changed"}, {UpdateCode::Range, "range"},
               {UpdateCode::Busy, "busy"},          {UpdateCode::Io, "io"},           {UpdateCode::Unknown, "unknown"}};
  for (const auto& c : cases) {
    const Frame f = encode_update_message(UpdateResult{5, c.code});
    EXPECT_EQ(f.type, UPDATE_RESULT);
    EXPECT_EQ(f.flags, 0x01);
    EXPECT_EQ(f.payload, cb::map({{"req_id", cb::u(5)}, {"code", cb::t(c.word)}})) << c.word;
    auto back = decode_update_message(f);
    ASSERT_TRUE(back.is_message());
    EXPECT_EQ(std::get<UpdateResult>(back.message()).code, c.code) << c.word;
  }
}

// Without data only the head is left: two big-endian 64-bit numbers padded with zeros, so 0x0102
// ends its eight bytes with 01 02.
TEST(UpdateEncode, EmptyDataIsSixteenBytes) {
  const Frame f = encode_update_message(UpdateData{0x0102, 0x0A0B0C, {}});
  EXPECT_EQ(f.type, UPDATE_DATA);
  EXPECT_EQ(f.flags, 0x00);
  EXPECT_EQ(f.payload, velkrin::testing::unhex("0000000000000102"
                                               "00000000000a0b0c"));
}

}  // namespace
}  // namespace velkrin::families
