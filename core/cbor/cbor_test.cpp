/*
 * Checks the codec's exact bytes and its acceptance rules by comparing hex strings with what the
 * encoder writes and the decoder reads. Encoder tests compare whole encodings, while map tests
 * feed hand-built bodies through a one-field table and look for a value or a fragment of the
 * failure text. The remaining tests call the value readers, the UTF-8 check, the well-formedness
 * check and the array walker directly. Since a decoder keeps only a view, each input buffer is a
 * named local that must outlive the decoder reading it.
 */
#include "core/cbor/cbor.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/testing/test_util.h"

namespace velkrin::cbor {
namespace {

using velkrin::testing::hex;
using velkrin::testing::unhex;

// Encodings from RFC 8949 appendix A (definite, shortest forms).
TEST(CborEncoder, MatchesRfcExamples) {
  struct Case {
    std::uint64_t v;
    const char* hex;
  };
  const Case uints[] = {{0, "00"},           {1, "01"},
                        {10, "0a"},          {23, "17"},
                        {24, "1818"},        {25, "1819"},
                        {100, "1864"},       {255, "18ff"},
                        {256, "190100"},     {1000, "1903e8"},
                        {65535, "19ffff"},   {65536, "1a00010000"},
                        {1000000, "1a000f4240"},
                        {4294967295u, "1affffffff"},
                        {4294967296u, "1b0000000100000000"},
                        {1000000000000, "1b000000e8d4a51000"},
                        {18446744073709551615u, "1bffffffffffffffff"}};
  // The values sit on both sides of each change in head size: 23 fits in the first byte while 24
  // needs one more (1818), and 255, 65535 and 4294967295 are the last to fit in one, two and four
  // extra bytes.
  for (const auto& c : uints) EXPECT_EQ(hex(Encoder().uint(c.v).take()), c.hex) << c.v;

  // A negative n is stored as -1 - n under major type 1, so -100 becomes 99 (3863) and INT64_MIN
  // becomes 2^63 - 1, which avoids negating a value that has no positive counterpart.
  EXPECT_EQ(hex(Encoder().int64(-1).take()), "20");
  EXPECT_EQ(hex(Encoder().int64(-10).take()), "29");
  EXPECT_EQ(hex(Encoder().int64(-100).take()), "3863");
  EXPECT_EQ(hex(Encoder().int64(-1000).take()), "3903e7");
  EXPECT_EQ(hex(Encoder().int64(INT64_MIN).take()), "3b7fffffffffffffff");
  EXPECT_EQ(hex(Encoder().text("").take()), "60");
  EXPECT_EQ(hex(Encoder().text("IETF").take()), "6449455446");
  // The length counts bytes, not characters: this single character takes two bytes, hence 62.
  EXPECT_EQ(hex(Encoder().text("\xc3\xbc").take()), "62c3bc");
  EXPECT_EQ(hex(Encoder().bytes(unhex("01020304")).take()), "4401020304");
  EXPECT_EQ(hex(Encoder().null().boolean(true).boolean(false).take()), "f6f5f4");
  // {"a": 1, "b": [2, 3]}
  EXPECT_EQ(hex(Encoder().map(2).key("a").uint(1).key("b").array(2).uint(2).uint(3).take()), "a26161016162820203");
  // 300 is 0x012c, too large for a one-byte length, so the head is 79 followed by 012c. Only these
  // three bytes, six hex digits, are compared.
  Bytes long_text(300, 'x');
  EXPECT_EQ(hex(Encoder().text(as_chars(long_text)).take()).substr(0, 6), "79012c");
}

struct Ping {
  std::uint64_t n = 0;
};

// The field table holds a pointer to p.n, so p has to stay alive until read_map returns. Bytes
// after the map are not checked here, which is why a body with a trailing ffffff still decodes.
Result<Ping> decode_ping(ByteView body) {
  Ping p;
  Decoder d(body);
  if (auto st = read_map(d, {required("n", p.n)}); !st) return std::unexpected(st.error());
  return p;
}

// Each case: body hex, then the expected n or a fragment of the failure text.
TEST(CborMapReader, BodyRules) {
  struct Case {
    const char* name;
    std::string body;
    // Empty means the body must be refused. In that case error_part must be non-null, because it
    // is passed to find().
    std::optional<std::uint64_t> n;
    const char* error_part;
  };
  std::string deep_value;  // {"n": 1, "x": [[...300 deep...]]}
  // 81 opens an array of exactly one element, so repeating it nests without closing bytes. The
  // final 01 is the innermost element; without it the item would be incomplete whatever its depth.
  for (int i = 0; i < 300; ++i) deep_value += "81";
  deep_value += "01";
  std::string ok_deep;  // 255 arrays inside the body map: the whole budget of 256
  for (int i = 0; i < 255; ++i) ok_deep += "81";
  ok_deep += "01";
  std::string too_deep;  // 256 arrays: 257 units
  for (int i = 0; i < 256; ++i) too_deep += "81";
  too_deep += "01";
  // Bignum width and value are separate limits: sixteen bytes ending in 0102 give 258, while
  // seventeen bytes are refused even though the value is 1. Huge counts and lengths must end in
  // "end of input", not in an allocation of that size.
  const Case cases[] = {
      {"plain", "a1616e07", 7, nullptr},
      {"unknown key skipped", "a2616e01617881818101", 1, nullptr},
      {"duplicate", "a2616e01616e02", std::nullopt, "duplicate field \"n\""},
      {"missing", "a0", std::nullopt, "missing field \"n\""},
      {"negative", "a1616e20", std::nullopt, "negative integer"},
      {"max u64", "a1616e1bffffffffffffffff", 18446744073709551615u, nullptr},
      {"array body", "81616e", std::nullopt, "expected map"},
      {"tagged body", "d818a1616e05", 5, nullptr},
      {"tags before key and value", "a1c6616ec701", 1, nullptr},
      {"indefinite map", "bf616e03ff", 3, nullptr},
      {"indefinite missing break", "bf616e03", std::nullopt, "end of input"},
      {"trailing bytes ignored", "a1616e01ffffff", 1, nullptr},
      {"byte-string key", "a1416e09", 9, nullptr},
      {"nested 300 deep", "a2616e016178" + deep_value, std::nullopt, "nesting"},
      {"nested 256 units", "a2616e016178" + ok_deep, 1, nullptr},
      {"nested 257 units", "a2616e016178" + too_deep, std::nullopt, "nesting"},
      {"integer key", "a1016e", std::nullopt, "invalid key"},
      {"indefinite key", "a17f616eff01", std::nullopt, "indefinite"},
      {"bad utf8 key", "a161ff01", std::nullopt, "UTF-8"},
      {"bad utf8 skipped value", "a2616e0161786180", std::nullopt, "UTF-8"},
      {"bignum", "a1616ec24101", 1, nullptr},
      {"bignum 16 bytes fitting", "a1616ec25000000000000000000000000000000102", 258, nullptr},
      {"bignum too wide", "a1616ec249010000000000000000", std::nullopt, "out of range"},
      {"bignum 17 bytes", "a1616ec2510000000000000000000000000000000001", std::nullopt, "16 bytes"},
      {"negative bignum", "a1616ec34100", std::nullopt, "negative"},
      {"text value", "a1616e6131", std::nullopt, "text string"},
      {"null value", "a1616ef6", std::nullopt, "null"},
      {"truncated", "a1616e19", std::nullopt, "end of input"},
      {"empty", "", std::nullopt, "end of input"},
      {"reserved info", "a1616e1c", std::nullopt, "reserved"},
      {"indefinite integer", "a1616e1f", std::nullopt, "indefinite"},
      {"stray break", "a2616e016178ff", std::nullopt, "break"},
      {"huge map count", "bb7fffffffffffffff", std::nullopt, "end of input"},
      {"huge skipped string", "a2616e0161785bffffffffffffffff", std::nullopt, "end of input"},
      {"two-byte simple below 32", "a2616e016178f801", std::nullopt, "simple"},
      {"floats skipped", "a3616e01617afb3ff0000000000000617bf93c00", 1, nullptr},
      {"long key", "", std::nullopt, "too long"},
  };
  for (const auto& c : cases) {
    Bytes body;
    // The view makes this a comparison of characters; two const char pointers would compare
    // addresses. The table leaves this body empty because it is built here.
    if (std::string_view(c.name) == "long key") {
      // The head 791001 announces 0x1001 = 4097 bytes, one above kScratchSize. A valid "n" comes
      // first, so the key length is the only reason to refuse the body.
      body = unhex("a2616e01791001");  // a key of 4097 bytes
      body.resize(body.size() + 4097, 'k');
      body.push_back(0x01);
    } else {
      body = unhex(c.body);
    }
    auto r = decode_ping(body);
    if (c.n) {
      // The streamed r.error() is evaluated only when the assertion fails, so it is not reached
      // while r holds a value.
      ASSERT_TRUE(r) << c.name << ": " << r.error().what;
      EXPECT_EQ(r->n, *c.n) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().what.find(c.error_part), std::string::npos) << c.name << ": " << r.error().what;
    }
  }
}

TEST(CborMapReader, KeyOfExactlyScratchSizeIsAccepted) {
  // 791000 announces 4096 bytes, the largest key allowed. The key is unknown, so its value 01 is
  // skipped and "n" alone satisfies the table.
  Bytes body = unhex("a2616e01791000");
  body.resize(body.size() + 4096, 'k');
  body.push_back(0x01);
  EXPECT_TRUE(decode_ping(body));
}

TEST(CborMapReader, FirstMissingFieldInTableOrderIsReported) {
  std::uint64_t id = 0, ts = 0;
  std::string mime;
  const Bytes d_in = unhex("a0");
  Decoder d(d_in);
  auto st = read_map(d, {required("id", id), required("mime", mime), required("ts_ms", ts)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what, "missing field \"id\"");
}

TEST(CborValues, WidthsAndOptionals) {
  std::uint8_t role = 0;
  std::uint16_t port = 0;
  std::optional<std::string> html;
  // Starts at a non-zero value so that the check below can tell a kept default from a field reset
  // to zero.
  std::uint32_t caps = 9;
  std::int64_t mtime = 0;
  // {"role": 255, "port": 65535, "html": null, "caps": undefined, "mtime": -5}
  const Bytes d_in = unhex("a564726f6c6518ff64706f727419ffff6468746d6cf66463617073f7656d74696d6524");
  Decoder d(d_in);
  ASSERT_TRUE(read_map(d, {required("role", role), required("port", port), optional("html", html),
                           defaulted("caps", caps), required("mtime", mtime)}));
  EXPECT_EQ(role, 255);
  EXPECT_EQ(port, 65535);
  EXPECT_FALSE(html);
  EXPECT_EQ(caps, 9u);
  EXPECT_EQ(mtime, -5);

  // 190100 is 256, one more than a uint8_t holds. The message must name both the field and the
  // range failure.
  const Bytes over_in = unhex("a164726f6c65190100");
  Decoder over(over_in);
  auto st = read_map(over, {required("role", role)});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().what.find("role"), std::string::npos);
  EXPECT_NE(st.error().what.find("out of range"), std::string::npos);

  std::int64_t big = 0;
  // The argument 2^63 - 1 stands for -1 - (2^63 - 1), exactly INT64_MIN. The next argument, 2^63,
  // would be one below it and must be refused.
  const Bytes neg_in = unhex("3b7fffffffffffffff");
  Decoder neg(neg_in);
  ASSERT_TRUE(read_value(neg, big));
  EXPECT_EQ(big, INT64_MIN);
  const Bytes too_neg_in = unhex("3b8000000000000000");
  Decoder too_neg(too_neg_in);
  EXPECT_FALSE(read_value(too_neg, big));
}

TEST(CborValues, BytesAndTextForms) {
  struct Case {
    const char* hex;
    std::optional<std::string> bytes_hex;  // nullopt: refused
  };
  // In the refused integer array, 1901ff is 511, above the limit of 255 per element. The last
  // array announces 2^63 - 1 elements and supplies none.
  const Case cases[] = {
      {"43010203", "010203"},
      {"5f4201024103ff", "010203"},  // indefinite
      {"83010218ff", "0102ff"},      // array of small integers
      {"8301021901ff", std::nullopt},
      {"9f0102ff", "0102"},
      {"5f6161ff", std::nullopt},    // text chunk inside a byte string
      {"6161", std::nullopt},        // text is not bytes
      {"9b7fffffffffffffff", std::nullopt},
      {"44010203", std::nullopt},    // length beyond the input
  };
  for (const auto& c : cases) {
    const Bytes in = unhex(c.hex);
    Decoder d(in);
    auto r = d.read_bytes();
    if (c.bytes_hex) {
      ASSERT_TRUE(r) << c.hex << ": " << r.error().what;
      EXPECT_EQ(hex(*r), *c.bytes_hex) << c.hex;
    } else {
      EXPECT_FALSE(r) << c.hex;
    }
  }
  std::array<std::uint8_t, 4> fixed{};
  const Bytes three_in = unhex("43010203");
  Decoder three(three_in);
  auto st = three.read_fixed(fixed);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what, "invalid length 3, expected 4 bytes");

  const Bytes indef_text_in = unhex("7f62c3bc6161ff");
  Decoder indef_text(indef_text_in);
  auto t = indef_text.read_text();
  ASSERT_TRUE(t);
  // The literal is split because a hex escape takes every hex digit that follows, so an "a"
  // directly after \xbc would become part of the escape.
  EXPECT_EQ(*t, "\xc3\xbc" "a");
  // The chunks hold c3 and bc, which are valid UTF-8 only when joined; each chunk has to be valid
  // by itself.
  const Bytes split_char_in = unhex("7f61c361bcff");
  Decoder split_char(split_char_in);  // a character split across chunks
  EXPECT_FALSE(split_char.read_text());
  const Bytes bytes_as_text_in = unhex("4161");
  Decoder bytes_as_text(bytes_as_text_in);
  EXPECT_FALSE(bytes_as_text.read_text());
}

TEST(CborUtf8, RefusesMalformedSequences) {
  EXPECT_TRUE(valid_utf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  // In order: two overlong forms, the surrogate U+D800, U+110000 just past the last code point, a
  // lead byte without its continuation, a lone continuation byte, and a byte that UTF-8 does not
  // use.
  for (const char* bad : {"\xc0\x80", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3", "\x80", "\xff"})
    EXPECT_FALSE(valid_utf8(bad)) << hex(as_bytes(bad));
}

TEST(CborWellFormed, ChainsOfTagsDoNotRecurse) {
  Bytes tags;
  // Each C6 is a tag wrapping the next item. Success with 100000 of them also shows that tags take
  // nothing from the nesting budget of 256.
  for (int i = 0; i < 100000; ++i) tags.push_back(0xC6);
  tags.push_back(0x01);
  EXPECT_TRUE(check_well_formed(tags));
}

TEST(CborArrays, ReadArrayWalksBothForms) {
  for (const char* h : {"83010203", "9f010203ff"}) {
    const Bytes in = unhex(h);
    Decoder d(in);
    std::uint64_t sum = 0;
    ASSERT_TRUE(read_array(d, [&](Decoder& e) -> Status {
      auto v = e.read_uint();
      if (!v) return std::unexpected(v.error());
      sum += *v;
      return {};
    }));
    EXPECT_EQ(sum, 6u) << h;
    // A completed walk calls leave() in both forms. A walk that fails returns before leave(), so
    // the depth returns to zero only on success.
    EXPECT_EQ(d.depth(), 0u);
  }
}

}  // namespace
}  // namespace velkrin::cbor
