/*
 * Pins the byte form of the sync messages and the rules for reading them. Fixed bodies from
 * another CBOR library are compared in both directions, so a change made alike to encoder and
 * decoder still shows. A table of hand-built bodies then marks which departures from that form are
 * accepted and which are refused. Duplicates inside a summary have a test of their own, because
 * there the resulting counts matter and not just success.
 */
#include "companion/sync/sync_messages.h"

#include <gtest/gtest.h>

#include "core/testing/cbor_build.h"
#include "core/testing/test_util.h"

namespace velkrin::companion::sync {
namespace {

namespace cb = velkrin::testing::cb;
using velkrin::testing::hex;
using velkrin::testing::unhex;

// Golden bodies made by python3-cbor2 (dicts keep their key order).

// {"v":1,"dev":"pc","streams":{"clip":[],"note":[["a9",7],["b1",3]]}}
const char* const kHelloHex =
    "a3"                                   // map of 3
    "6176" "01"                            // "v": 1
    "63646576" "627063"                    // "dev": "pc"
    "6773747265616d73" "a2"                // "streams": map of 2
    "64636c6970" "80"                      //   "clip": []
    "646e6f7465" "82"                      //   "note": 2 pairs, devices in order
    "82" "626139" "07"                     //     ["a9", 7]
    "82" "626231" "03";                    //     ["b1", 3]

// {"s":"note","b":2,"ops":[{"d":"a","n":2,"w":0,"c":0,"r":"","f":{},"x":True}]}
const char* const kOpsHex =
    "a3"
    "6173" "646e6f7465"                    // "s": "note"
    "6162" "02"                            // "b": 2
    "636f7073" "81"                        // "ops": array of 1
    "a7" "61646161" "616e02" "617700" "616300" "617260" "6166a0" "6178f5";

// {"b":5,"streams":{"note":[["a9",300]]}}
const char* const kSummaryHex =
    "a2"
    "6162" "05"                            // "b": 5
    "6773747265616d73" "a1"                // "streams": map of 1
    "646e6f7465" "81" "82" "626139" "19012c";  // "note": [["a9", 300]]

// Sets only three fields. The golden body also carries w and c as 0, r as an empty text and f as
// an empty map, so the defaults of Op have to match those.
Op void_a2() {
  Op op;
  op.d = "a";
  op.n = 2;
  op.x = true;
  return op;
}

TEST(SyncMessages, GoldenBodies) {
  // b1 is listed before a9 on purpose: DeviceCounts is a sorted map, so the bytes must still have
  // a9 first.
  const SyncHello hello{1, "pc", {{"clip", {}}, {"note", {{"b1", 3}, {"a9", 7}}}}};
  const SyncOps ops{"note", 2, {void_a2()}};
  // 300 does not fit in one byte, so it covers the two-byte form: 19 012c, which is 1 * 256 + 44.
  const SyncSummary summary{5, {{"note", {{"a9", 300}}}}};
  const struct {
    SyncMessage message;
    const char* golden;
    // Written as plain numbers in the cases, so changing a frame constant by mistake fails here.
    std::uint8_t frame;
  } cases[] = {
      {hello, kHelloHex, 0xA0},
      {ops, kOpsHex, 0xA1},
      {summary, kSummaryHex, 0xA2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sync_frame_type(c.message), c.frame);
    EXPECT_EQ(hex(encode_sync_message(c.message)), c.golden);
    // Decodes the golden text, not the bytes just encoded, so reading is checked even if writing
    // is wrong.
    auto back = decode_sync_message(c.frame, unhex(c.golden));
    ASSERT_TRUE(back) << back.error().what;
    EXPECT_EQ(*back, c.message);
  }
}

TEST(SyncMessages, ReadingRules) {
  // Leaves out r, f and x and still counts as a good operation, which the accepted case with an
  // extra key depends on.
  const Bytes op = cb::map({{"d", cb::t("a")}, {"n", cb::u(1)}, {"w", cb::u(1)}, {"c", cb::u(0)}});
  const struct {
    // Printed when a case fails, as the loop alone would not tell which body it was.
    const char* name;
    std::uint8_t frame;
    Bytes body;
    bool ok;
  } cases[] = {
      {"summary without streams", 0xA2, cb::map({{"b", cb::u(1)}}), true},
      {"summary without b", 0xA2, cb::map({{"streams", cb::map({})}}), false},
      {"summary with null streams", 0xA2, cb::map({{"b", cb::u(1)}, {"streams", cb::null()}}), true},
      {"ops with no operations", 0xA1, cb::map({{"s", cb::t("note")}, {"b", cb::u(1)}, {"ops", cb::array({})}}), true},
      {"extra key with a nested map", 0xA1,
       cb::map({{"s", cb::t("note")}, {"z", cb::map({{"q", cb::map({})}})}, {"b", cb::u(1)}, {"ops", cb::array({op})}}),
       true},
      {"ops missing s", 0xA1, cb::map({{"b", cb::u(1)}, {"ops", cb::array({})}}), false},
      {"one bad operation", 0xA1,
       cb::map({{"s", cb::t("note")}, {"b", cb::u(1)}, {"ops", cb::array({op, cb::map({})})}}), false},
      {"hello without streams", 0xA0, cb::map({{"v", cb::u(1)}, {"dev", cb::t("x")}}), true},
      {"hello without dev", 0xA0, cb::map({{"v", cb::u(1)}}), false},
      {"hello dev not a text", 0xA0, cb::map({{"v", cb::u(1)}, {"dev", cb::u(1)}}), false},
      {"duplicate field", 0xA2, cb::map({{"b", cb::u(1)}, {"b", cb::u(2)}}), false},
      {"pair of one item", 0xA2,
       cb::map({{"b", cb::u(1)}, {"streams", cb::map({{"note", cb::array({cb::array({cb::t("a")})})}})}}), false},
      {"count not unsigned", 0xA2,
       cb::map({{"b", cb::u(1)}, {"streams", cb::map({{"note", cb::array({cb::array({cb::t("a"), cb::i(-1)})})}})}}),
       false},
      {"not a map", 0xA2, cb::array({}), false},
      {"key too long", 0xA2, cb::map({{"b", cb::u(1)}, {std::string(4097, 'k'), cb::u(1)}}), false},
      {"other frame type", 0xA3, cb::map({{"b", cb::u(1)}}), false},
  };
  for (const auto& c : cases) {
    auto got = decode_sync_message(c.frame, c.body);
    // error() may be read only when there is no value, hence the choice between it and an empty
    // text.
    EXPECT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "" : got.error().what);
  }

  // Byte-string keys count as field names; tags are skipped; trailing bytes are refused.
  auto bytes_key = decode_sync_message(0xA2, unhex("c0" "a1" "4162" "07"));
  // c0 is the tag, a1 a map of one entry, 4162 the byte string "b" and 07 its value.
  ASSERT_TRUE(bytes_key) << bytes_key.error().what;
  EXPECT_EQ(std::get<SyncSummary>(*bytes_key).b, 7u);
  // The first four bytes alone would be a valid summary with b = 7; only the extra 00 makes it
  // fail.
  EXPECT_FALSE(decode_sync_message(0xA2, unhex("a1616207" "00")));

  // The error names the field.
  auto missing = decode_sync_message(0xA2, cb::map({}));
  ASSERT_FALSE(missing);
  // Searches for the name with its quotes, since a bare b could match a letter elsewhere in the
  // text.
  EXPECT_NE(missing.error().what.find("\"b\""), std::string::npos);
}

TEST(SyncMessages, SummaryDuplicatesAndExtraPairItems) {
  // Indefinite forms; a namespace twice (the later replaces the earlier); a
  // device twice (the later pair counts); a pair of three items.
  const Bytes body = cb::map(
      {{"b", cb::u(1)},
       {"streams", unhex("bf"
                         "646e6f7465" "9f" "82616101" "ff"                       // "note": [["a",1]]
                         "646e6f7465" "9f" "82616102" "82616103" "83616204f6" "ff"  // "note" again: a 2, a 3, [b, 4, null]
                         "ff")}});
  // In the hex, bf and 9f open a map and an array of unstated length and ff closes them. 83 starts
  // the pair of three items, whose last one, f6, is null and gets skipped.
  auto got = decode_sync_message(0xA2, body);
  ASSERT_TRUE(got) << got.error().what;
  const auto& streams = std::get<SyncSummary>(*got).streams;
  ASSERT_EQ(streams.size(), 1u);
  // The 3 comes from the last pair for a: the 1 went with the replaced entry and the 2 with the
  // earlier pair.
  EXPECT_EQ(streams.at("note"), (DeviceCounts{{"a", 3}, {"b", 4}}));
}

}  // namespace
}  // namespace velkrin::companion::sync
