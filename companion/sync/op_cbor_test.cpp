#include "companion/sync/op_cbor.h"

#include <gtest/gtest.h>

#include "core/testing/cbor_build.h"
#include "core/testing/test_util.h"

namespace velkrin::companion::sync {
namespace {

namespace cb = velkrin::testing::cb;
using velkrin::testing::unhex;

Bytes encode(const Op& op) {
  cbor::Encoder e;
  encode_op(op, e);
  return e.take();
}

cbor::Result<Op> decode(ByteView b) {
  cbor::Decoder d(b);
  auto op = decode_op(d);
  if (op && d.remaining() != 0) return cbor::fail("trailing");
  return op;
}

Op sample_op() {
  Op op;
  op.d = "pc";
  op.n = 1;
  op.w = 1000;
  op.c = 2;
  op.r = "n1";
  op.f = {{"body", std::string("hi")},
          {"n", std::int64_t{-1}},
          {"pin", true},
          {"tags", TextList{"a"}},
          {"z", std::monostate{}}};
  op.p = std::vector<Stamp>{{999, 65536, "ph"}};
  return op;
}

// Golden bytes made by python3-cbor2 from
// {"d":"pc","n":1,"w":1000,"c":2,"r":"n1",
//  "f":{"body":"hi","n":-1,"pin":True,"tags":["a"],"z":None},"p":[[999,65536,"ph"]]}
const char* const kSampleHex =
    "a7"                    // map of 7: six fixed keys and "p"
    "6164" "627063"         // "d": "pc"
    "616e" "01"             // "n": 1
    "6177" "1903e8"         // "w": 1000
    "6163" "02"             // "c": 2
    "6172" "626e31"         // "r": "n1"
    "6166" "a5"             // "f": map of 5, names in byte order
    "64626f6479" "626869"   //   "body": "hi"
    "616e" "20"             //   "n": -1
    "6370696e" "f5"         //   "pin": true
    "6474616773" "816161"   //   "tags": ["a"]
    "617a" "f6"             //   "z": null
    "6170" "81"             // "p": array of 1
    "83" "1903e7" "1a00010000" "627068";  // [999, 65536, "ph"]

// {"d":"a","n":2,"w":0,"c":0,"r":"","f":{},"x":True} by cbor2.
const char* const kVoidHex =
    "a7"
    "6164" "6161"  // "d": "a"
    "616e" "02"    // "n": 2
    "6177" "00"    // "w": 0
    "6163" "00"    // "c": 0
    "6172" "60"    // "r": "" (written even when empty)
    "6166" "a0"    // "f": {} (written even when empty)
    "6178" "f5";   // "x": true

TEST(OpCbor, EncodesTheGoldenBytesAndReadsThemBack) {
  const Op op = sample_op();
  EXPECT_EQ(velkrin::testing::hex(encode(op)), kSampleHex);
  auto back = decode(unhex(kSampleHex));
  ASSERT_TRUE(back) << back.error().what;
  EXPECT_EQ(*back, op);

  Op v;
  v.d = "a";
  v.n = 2;
  v.x = true;
  EXPECT_EQ(velkrin::testing::hex(encode(v)), kVoidHex);
  back = decode(unhex(kVoidHex));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
}

TEST(OpCbor, MapSizeFollowsOptionalKeys) {
  Op op = sample_op();
  op.p.reset();
  EXPECT_EQ(encode(op).front(), 0xA6);
  op.p = std::vector<Stamp>{};
  op.x = false;
  const Bytes b = encode(op);
  EXPECT_EQ(b.front(), 0xA8);
  auto back = decode(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, op);  // an empty p and a false x survive as written
}

TEST(OpCbor, DefaultsAndLenientForms) {
  // Only the required keys: r empty, f empty, p and x absent.
  auto minimal = decode(cb::map({{"d", cb::t("a")}, {"n", cb::u(1)}, {"w", cb::u(5)}, {"c", cb::u(0)}}));
  ASSERT_TRUE(minimal) << minimal.error().what;
  EXPECT_EQ(minimal->r, "");
  EXPECT_TRUE(minimal->f.empty());
  EXPECT_FALSE(minimal->p);
  EXPECT_FALSE(minimal->x);

  // Unknown keys are skipped whatever they hold; null p and undefined x are absent.
  auto extra = decode(cb::map({{"d", cb::t("a")},
                               {"q", cb::map({{"deep", cb::array({cb::map({}), cb::b(3, 1)})}})},
                               {"n", cb::u(1)},
                               {"w", cb::u(5)},
                               {"c", cb::u(0)},
                               {"p", cb::null()},
                               {"x", cb::undefined()},
                               {"long key", cb::u(1)}}));
  ASSERT_TRUE(extra) << extra.error().what;
  EXPECT_EQ(*extra, *minimal);

  // p: [] is an empty list, not absent.
  auto empty_p = decode(
      cb::map({{"d", cb::t("a")}, {"n", cb::u(1)}, {"w", cb::u(5)}, {"c", cb::u(0)}, {"p", cb::array({})}}));
  ASSERT_TRUE(empty_p);
  ASSERT_TRUE(empty_p->p);
  EXPECT_TRUE(empty_p->p->empty());

  // Indefinite map, indefinite text key and value, a tag in front, a field
  // name given twice (the later value counts).
  const Bytes indefinite = unhex(
      "d9d9f7"                  // tag 55799
      "bf"                      // indefinite map
      "6164" "7f61616162ff"     // "d": indefinite text "a" "b"
      "7f616eff" "01"           // indefinite key "n": 1
      "6177" "05"               // "w": 5
      "6163" "00"               // "c": 0
      "6172" "6131"             // "r": "1"
      "6166" "bf" "6161" "01" "6161" "9f6178ff" "ff"  // "f": {"a": 1, "a": ["x"]}
      "ff");
  auto op = decode(indefinite);
  ASSERT_TRUE(op) << op.error().what;
  EXPECT_EQ(op->d, "ab");
  EXPECT_EQ(op->n, 1u);
  EXPECT_EQ(op->r, "1");
  ASSERT_EQ(op->f.size(), 1u);
  EXPECT_EQ(op->f.at("a"), FieldValue(TextList{"x"}));
}

TEST(OpCbor, IntegerEdges) {
  auto with_c = [](Bytes c) { return cb::map({{"d", cb::t("a")}, {"n", cb::u(1)}, {"w", cb::u(5)}, {"c", c}}); };
  EXPECT_TRUE(decode(with_c(cb::u(4294967295u))));
  EXPECT_FALSE(decode(with_c(cb::u(4294967296u))));

  Op op = sample_op();
  op.f = {{"v", std::int64_t{-1}}, {"max", std::int64_t{INT64_MAX}}, {"min", std::int64_t{INT64_MIN}}};
  auto back = decode(encode(op));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, op);

  // 2^63 as an unsigned value does not fit a field's integer.
  auto big = cb::map({{"d", cb::t("a")},
                      {"n", cb::u(1)},
                      {"w", cb::u(5)},
                      {"c", cb::u(0)},
                      {"f", cb::map({{"v", cb::u(std::uint64_t{1} << 63)}})}});
  EXPECT_FALSE(decode(big));
}

TEST(OpCbor, RefusesWhatIsNotAnOperation) {
  auto base = [](std::vector<cb::Entry> extra) {
    std::vector<cb::Entry> e = {{"d", cb::t("a")}, {"n", cb::u(1)}, {"w", cb::u(5)}, {"c", cb::u(0)}};
    e.insert(e.end(), extra.begin(), extra.end());
    return cb::map_of(e);
  };
  const struct {
    const char* name;
    Bytes body;
  } cases[] = {
      {"not a map", cb::array({})},
      {"float field", base({{"f", cb::map({{"v", unhex("f93e00")}})}})},  // 1.5
      {"byte string field", base({{"f", cb::map({{"v", cb::b(2, 0)}})}})},
      {"map field", base({{"f", cb::map({{"v", cb::map({})}})}})},
      {"list with a number", base({{"f", cb::map({{"v", cb::array({cb::t("a"), cb::u(1)})}})}})},
      {"other simple value", base({{"f", cb::map({{"v", unhex("f0")}})}})},
      {"parent of 2 items", base({{"p", cb::array({cb::array({cb::u(1), cb::u(2)})})}})},
      {"parent of 4 items", base({{"p", cb::array({cb::array({cb::u(1), cb::u(2), cb::t("a"), cb::u(0)})})}})},
      {"parent counter too big", base({{"p", cb::array({cb::array({cb::u(1), cb::u(1ull << 32), cb::t("a")})})}})},
      {"x not a flag", base({{"x", cb::u(1)}})},
      {"duplicate key", base({{"n", cb::u(2)}})},
      {"d not a text", cb::map({{"d", cb::u(1)}, {"n", cb::u(1)}, {"w", cb::u(5)}, {"c", cb::u(0)}})},
      {"missing d", cb::map({{"n", cb::u(1)}, {"w", cb::u(5)}, {"c", cb::u(0)}})},
      {"missing c", cb::map({{"d", cb::t("a")}, {"n", cb::u(1)}, {"w", cb::u(5)}})},
      {"truncated", unhex("a26164")},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode(c.body)) << c.name;

  // A byte-string key is not a text key.
  EXPECT_FALSE(decode(unhex("a1" "4164" "6161")));
  // The error names the key at fault.
  auto e = decode(base({{"f", cb::map({{"v", unhex("f93e00")}})}}));
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().what.find("\"f\""), std::string::npos) << e.error().what;
}

TEST(StampOrder, ComparesWallCounterThenDeviceBytes) {
  using std::strong_ordering;
  EXPECT_EQ(stamp_order({5, 0, "b"}, {5, 0, "a"}), strong_ordering::greater);
  EXPECT_EQ(stamp_order({5, 1, "a"}, {5, 0, "b"}), strong_ordering::greater);
  EXPECT_EQ(stamp_order({5, 0, "ab"}, {5, 0, "a"}), strong_ordering::greater);
  EXPECT_EQ(stamp_order({6, 0, "a"}, {5, 9, "b"}), strong_ordering::greater);
  EXPECT_EQ(stamp_order({5, 0, "a"}, {5, 0, "a"}), strong_ordering::equal);
  // Bytes compare unsigned: 0xC3 (start of "é") is above every ASCII byte.
  EXPECT_EQ(stamp_order({5, 0, "\xC3\xA9"}, {5, 0, "z"}), strong_ordering::greater);
}

}  // namespace
}  // namespace velkrin::companion::sync
