/*
 * Checks each request-text parser against tables of accepted and refused inputs, with most weight
 * on the edges: empty text, values at and just past a limit, and near misses in spelling. The
 * tests share only the constant kMax and can run in any order. Loops stream the input into the
 * failure message, so a failing row can be told from its neighbours.
 */
#include "core/blob/http_fields.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/encoding/encoding.h"
#include "core/testing/utf8_cases.h"

namespace velkrin::blob {
namespace {

// The largest 64-bit value, used both as an upload offset that must still parse and as a blob
// length.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Length 10 makes 9 the last valid position, so the rows can sit on either side of it: "9-9" is
// served and "10-" is not. Rows marked bad fail on syntax whatever the length, while unsatisfiable
// rows are well formed but select no byte.
TEST(ByteRange, CasesOnTenByteBlob) {
  struct Case {
    std::string_view value;
    std::optional<ByteRange> range;  // nullopt: refused with `error`
    // Read only when range is nullopt, so accepted rows leave it out.
    RangeError error = RangeError::bad;
  };
  const Case cases[] = {
      {"bytes=0-0", ByteRange{0, 0}},
      {"bytes=5-", ByteRange{5, 9}},
      {"bytes=-3", ByteRange{7, 9}},
      {"bytes=-20", ByteRange{0, 9}},
      {"bytes=2-100", ByteRange{2, 9}},
      {"bytes=0-99999999999999999999999", ByteRange{0, 9}},  // too large counts as the largest
      {"  bytes=0-1\t", ByteRange{0, 1}},
      {"bytes=9-9", ByteRange{9, 9}},
      {"bytes=10-", std::nullopt, RangeError::unsatisfiable},
      {"bytes=99999999999999999999-", std::nullopt, RangeError::unsatisfiable},
      {"bytes=5-4", std::nullopt, RangeError::unsatisfiable},
      {"bytes=-0", std::nullopt, RangeError::unsatisfiable},
      {"bytes=0-5,7-8", std::nullopt, RangeError::bad},
      {"bytes=a-", std::nullopt, RangeError::bad},
      {"bytes=-", std::nullopt, RangeError::bad},
      {"bytes=5", std::nullopt, RangeError::bad},
      {"Bytes=0-1", std::nullopt, RangeError::bad},
      {"bytes= 0-1", std::nullopt, RangeError::bad},
      {"bytes=+1-2", std::nullopt, RangeError::bad},
      {"bytes=-1-2", std::nullopt, RangeError::bad},
      {"items=0-1", std::nullopt, RangeError::bad},
      {"", std::nullopt, RangeError::bad},
  };
  for (const auto& c : cases) {
    auto r = parse_byte_range(c.value, 10);
    if (c.range) {
      // An ASSERT, because the next line dereferences the result; going on after a refusal would
      // be undefined.
      ASSERT_TRUE(r.has_value()) << c.value;
      EXPECT_EQ(*r, *c.range) << c.value;
    } else {
      ASSERT_FALSE(r.has_value()) << c.value;
      EXPECT_EQ(r.error(), c.error) << c.value;
    }
  }
}

// With no bytes there is no valid first position, so even "0-0" and the suffix forms must give
// unsatisfiable, not bad.
TEST(ByteRange, EveryRangeOfAnEmptyBlobIsUnsatisfiable) {
  for (std::string_view v : {"bytes=0-0", "bytes=0-", "bytes=-1", "bytes=-0"}) {
    auto r = parse_byte_range(v, 0);
    ASSERT_FALSE(r.has_value()) << v;
    EXPECT_EQ(r.error(), RangeError::unsatisfiable) << v;
  }
}

// A one-byte suffix of the longest possible blob: the last position is kMax - 1, and first is kMax
// - 1 as well. Arithmetic that added to the length would wrap here.
TEST(ByteRange, HugeBlobLengths) {
  auto r = parse_byte_range("bytes=-1", kMax);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->first, kMax - 1);
  EXPECT_EQ(r->last, kMax - 1);
}

// An absent value means 0, but a present empty one is refused. The accepted and refused 20-digit
// numbers differ by one and pin the 64-bit limit; leading zeros do not count against it.
TEST(UploadOffset, Forms) {
  EXPECT_EQ(parse_upload_offset(std::nullopt), std::optional<std::uint64_t>(0));
  EXPECT_EQ(parse_upload_offset("5"), std::optional<std::uint64_t>(5));
  EXPECT_EQ(parse_upload_offset("+5"), std::optional<std::uint64_t>(5));
  EXPECT_EQ(parse_upload_offset("007"), std::optional<std::uint64_t>(7));
  EXPECT_EQ(parse_upload_offset("18446744073709551615"), std::optional<std::uint64_t>(kMax));
  for (std::string_view bad : {"", "+", "-0", "-5", "18446744073709551616", "5 ", " 5", "0x10", "1e3", "++5"}) {
    EXPECT_EQ(parse_upload_offset(bad), std::nullopt) << bad;
  }
}

// Refusal here means no declared length. "1,2" stands for a list of values and "12 " shows that
// spaces are not trimmed.
TEST(DeclaredLength, Forms) {
  EXPECT_EQ(parse_declared_length("0"), std::optional<std::uint64_t>(0));
  EXPECT_EQ(parse_declared_length("+12"), std::optional<std::uint64_t>(12));
  for (std::string_view bad : {"", "-1", "1,2", "99999999999999999999", "12 "}) {
    EXPECT_EQ(parse_declared_length(bad), std::nullopt) << bad;
  }
}

TEST(Query, SplitsAndDecodes) {
  // Covers, in order, an encoded plus, an empty piece, a name without "=", a second "=" that stays
  // in the value, both spellings of a space, and two incomplete escapes that are kept as typed.
  const auto q = parse_query("offset=%2B5&&final=1&flag&a=b=c&sp=a+b%20c&pct=100%&tail=%4");
  const QueryPairs want = {{"offset", "+5"}, {"final", "1"},       {"flag", ""},       {"a", "b=c"},
                           {"sp", "a b c"},  {"pct", "100%"}, {"tail", "%4"}};
  EXPECT_EQ(q, want);
  EXPECT_EQ(find_query(q, "final"), std::optional<std::string_view>("1"));
  EXPECT_EQ(find_query(q, "Final"), std::nullopt);  // keys compare exactly
  EXPECT_TRUE(parse_query("").empty());
}

TEST(Query, InvalidUtf8BecomesReplacementCharacters) {
  // A lone continuation byte, a cut-short three-byte sequence and an overlong
  // form: one U+FFFD per maximal invalid part.
  EXPECT_EQ(percent_decode_lossy("a%80b"), "a\xEF\xBF\xBD" "b");
  // E2 82 begins a valid three-byte character, so the cut-short pair counts as one invalid part.
  // C0 can begin no character, so in the next case C0 and AF are replaced separately.
  EXPECT_EQ(percent_decode_lossy("%E2%82"), "\xEF\xBF\xBD");
  EXPECT_EQ(percent_decode_lossy("%C0%AF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(percent_decode_lossy("%E2%82%AC"), "\xE2\x82\xAC");
}

// Feeds raw bytes instead of escapes, so the shared table tests the UTF-8 repair that follows
// decoding.
TEST(Query, DecodedBytesFollowTheMaximalSubpartRule) {
  for (const auto& c : velkrin::testing::kUtf8Cases) {
    // Shown in hex because the inputs may not be printable.
    SCOPED_TRACE(encoding::hex_encode(as_bytes(c.input)));
    EXPECT_EQ(percent_decode_lossy(c.input), c.lossy);
  }
}

TEST(Headers, PassableValuesAndCaseInsensitiveLookup) {
  EXPECT_TRUE(is_passable_header_value("a\tb ~"));
  EXPECT_FALSE(is_passable_header_value("caf\xC3\xA9"));
  EXPECT_FALSE(is_passable_header_value("a\x7F"));
  // A repeated header keeps both entries, and the lookup must return the earlier one.
  const HeaderPairs h = {{"range", "bytes=0-1"}, {"range", "bytes=2-3"}};
  EXPECT_EQ(find_header(h, "Range"), std::optional<std::string_view>("bytes=0-1"));
  EXPECT_EQ(find_header(h, "x-other"), std::nullopt);
}

// The accepted ids cover the whole alphabet's kinds of characters and the 128-character limit. The
// refused paths include 129 characters, a bare prefix, a further slash and a prefix in the wrong
// case.
TEST(BlobPath, Forms) {
  EXPECT_EQ(blob_id_from_path("/v1/blob/abc-_XYZ09"), std::optional<std::string_view>("abc-_XYZ09"));
  // value_or("") turns a refusal into size 0, which fails the comparison instead of dereferencing
  // an empty optional.
  EXPECT_EQ(blob_id_from_path("/v1/blob/" + std::string(128, 'a')).value_or("").size(), 128u);
  for (std::string bad : {std::string("/v1/blob/"), std::string("/v1/blob"), std::string("/v1/blob/a/b"),
                          std::string("/v1/blob/a.b"), std::string("/v1/blob/a%20b"), std::string("/v2/blob/a"),
                          "/v1/blob/" + std::string(129, 'a'), std::string("/V1/blob/a")}) {
    EXPECT_EQ(blob_id_from_path(bad), std::nullopt) << bad;
  }
}

// Only the number of digits matters, so dashes at the ends pass just like those in the usual
// grouping.
TEST(HexId, Forms) {
  EXPECT_TRUE(is_hex_id32("0123456789abcdefABCDEF0123456789"));
  EXPECT_TRUE(is_hex_id32("01234567-89ab-cdef-ABCD-ef0123456789"));
  EXPECT_TRUE(is_hex_id32("-0123456789abcdef0123456789abcdef--"));
  EXPECT_FALSE(is_hex_id32("0123456789abcdef0123456789abcde"));    // 31
  EXPECT_FALSE(is_hex_id32("0123456789abcdef0123456789abcdef0"));  // 33
  EXPECT_FALSE(is_hex_id32("0123456789abcdef0123456789abcdeg"));
  EXPECT_FALSE(is_hex_id32(""));
}

// The whole value must match, so a list that merely contains the word is refused.
TEST(Expect, Continue) {
  EXPECT_TRUE(expects_continue("100-continue"));
  EXPECT_TRUE(expects_continue(" 100-Continue\t"));
  EXPECT_FALSE(expects_continue("100-continue, x"));
  EXPECT_FALSE(expects_continue(""));
}

TEST(Authorization, ProductScheme) {
  Bytes raw(32);
  // Gives 32 different bytes: 9 is odd, so i * 9 + 1 does not repeat modulo 256 over this range. A
  // shifted or reordered result would therefore show.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 9 + 1);
  const std::string token = encoding::base64url_encode(raw);
  for (const std::string& ok : {"Velkrin " + token, "velkrin " + token, "VELKRIN " + token, "vElKrIn " + token,
                                "Velkrin  " + token, " Velkrin " + token + "  "}) {
    auto t = product_token(ok);
    ASSERT_TRUE(t.has_value()) << ok;
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), t->data())) << ok;
  }
  // One byte under and one byte over the required 32, each in otherwise valid base64url.
  Bytes short_raw(31, 1);
  Bytes long_raw(33, 1);
  // The first two have no space to end the scheme. The last two show that padding is refused: 32
  // bytes take 43 characters, so standard base64 adds one "=".
  for (const std::string& bad : {std::string("Velkrin"), "Velkrin" + token, "Bearer " + token, "Velkrinx " + token,
                                 "Velkrin " + encoding::base64url_encode(short_raw),
                                 "Velkrin " + encoding::base64url_encode(long_raw), "Velkrin " + token + "=",
                                 "Velkrin " + encoding::base64_encode(raw)}) {
    EXPECT_FALSE(product_token(bad).has_value()) << bad;
  }
}

// Outer spaces are trimmed, but the scheme is case-sensitive and the token must match in full. The
// last two cases need the explicit refusal of an empty dev_token or the check that the trimmed
// value still holds "Bearer ".
TEST(Authorization, DevelopmentBearer) {
  EXPECT_TRUE(bearer_matches("Bearer s3cret", "s3cret"));
  EXPECT_TRUE(bearer_matches("  Bearer s3cret ", "s3cret"));
  EXPECT_FALSE(bearer_matches("Bearer s3cre", "s3cret"));
  EXPECT_FALSE(bearer_matches("Bearer s3crett", "s3cret"));
  EXPECT_FALSE(bearer_matches("bearer s3cret", "s3cret"));
  EXPECT_FALSE(bearer_matches("BEARER s3cret", "s3cret"));
  EXPECT_FALSE(bearer_matches("Bearer  s3cret", "s3cret"));
  EXPECT_FALSE(bearer_matches("Bearer ", ""));
  EXPECT_FALSE(bearer_matches("Bearer x", ""));
}

}  // namespace
}  // namespace velkrin::blob
