/*
 * Pins down what the JSON parser accepts and how its tree presents members and numbers. The number
 * test goes on through json_read, because the limits of a C++ field are checked there and not
 * while parsing.
 */
#include "companion/settings/json_node.h"

#include <gtest/gtest.h>

#include "companion/settings/json_record.h"

namespace velkrin::companion {
namespace {

using Kind = JsonNode::Kind;

TEST(ParseJson, AcceptsOneValueWithJsonWhiteSpaceAround) {
  for (std::string_view ok : {"{}", " \t\r\n{} \t\r\n", "[]", "null", "\"x\"", "0"}) {
    EXPECT_TRUE(parse_json(ok)) << ok;
  }
  // Near misses: trailing text, stray commas, a byte-order mark, a form feed (not JSON white
  // space), comments, invalid UTF-8, a lone surrogate and a leading zero.
  for (std::string_view bad : {"", " ", "{} x", "{}{}", "{,}", "{\"a\":1,}", "\xEF\xBB\xBF{}", "{} \f", "{\"a\" 1}",
                               "[1 2]", "{'a':1}", "// c\n{}", "{\"a\":\"\xff\"}", "\"\\ud800\"", "nul", "01"}) {
    EXPECT_FALSE(parse_json(bad)) << bad;
  }
}

TEST(ParseJson, KeepsMembersInOrderWithDuplicates) {
  const auto n = parse_json(R"({"b":1,"a":[true,null],"b":{"c":"d"}})");
  ASSERT_TRUE(n);
  ASSERT_EQ(n->members.size(), 3u);
  EXPECT_EQ(n->members[0].key, "b");
  EXPECT_EQ(n->members[1].key, "a");
  EXPECT_EQ(n->members[1].value.items.size(), 2u);
  EXPECT_TRUE(n->members[1].value.items[1].is(Kind::null));
  EXPECT_EQ(n->members[2].value.members[0].value.text, "d");
}

TEST(ParseJson, NumberKinds) {
  struct Case {
    std::string_view text;
    Kind kind;
  };
  // Whole numbers change kind at the 64-bit limits: 18446744073709551615 is the largest unsigned
  // value, and one more becomes a fraction. "-0" counts as unsigned.
  const Case cases[] = {
      {"0", Kind::unsigned_number},
      {"-0", Kind::unsigned_number},
      {"18446744073709551615", Kind::unsigned_number},
      {"18446744073709551616", Kind::fraction},
      {"-9223372036854775808", Kind::negative},
      {"-9223372036854775809", Kind::fraction},
      {"1.0", Kind::fraction},
      {"1e2", Kind::fraction},
      {"-5", Kind::negative},
  };
  for (const auto& c : cases) {
    const auto n = parse_json(c.text);
    ASSERT_TRUE(n) << c.text;
    EXPECT_EQ(n->kind, c.kind) << c.text;
  }
  std::uint64_t u = 0;
  EXPECT_TRUE(json_read(*parse_json("18446744073709551615"), u));
  EXPECT_EQ(u, 18446744073709551615ULL);
  std::int64_t i = 0;
  EXPECT_TRUE(json_read(*parse_json("-9223372036854775808"), i));
  // One above the largest int64_t, so it parses as unsigned but does not fit the field.
  EXPECT_FALSE(json_read(*parse_json("9223372036854775808"), i));
  EXPECT_FALSE(json_read(*parse_json("-1"), u));
  std::uint8_t b = 0;
  EXPECT_FALSE(json_read(*parse_json("256"), b));
  EXPECT_TRUE(json_read(*parse_json("255"), b));
}

TEST(ParseJson, DepthIsBoundedWithoutCrashing) {
  const std::string deep(200000, '[');
  EXPECT_FALSE(parse_json(deep + std::string(200000, ']')));
  // Exactly 64 levels pass; the next case has 65 and is refused.
  std::string ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_json(ok));
  ok = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  EXPECT_FALSE(parse_json(ok));
  // Objects count towards the same limit as arrays.
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(parse_json(objects));
}

}  // namespace
}  // namespace velkrin::companion
