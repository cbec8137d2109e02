/*
 * Feeds hand-built CBOR maps to the browse decoder and compares the records, refusal texts and
 * re-encoded payloads with expected values. The helpers at the top wrap a body in a Frame and
 * build root lists and listing pages of a chosen size, so a test can sit exactly on a limit.
 * Payloads are compared byte for byte, so the order of keys in the expected maps matters as much
 * as their values. The tests share no state and can run in any order.
 */
#include "core/families/browse.h"
#include "core/families/decode_outcome_test_util.h"

#include <gtest/gtest.h>

#include "core/testing/cbor_build.h"
#include "core/testing/test_util.h"

namespace velkrin::families {
namespace {

namespace cb = velkrin::testing::cb;

// The flags default to CBOR so that most tests reach the body parser; FlagAndOwnership passes 0 to
// stop short of it.
FamilyDecode<BrowseMessage> decode_browse(std::uint8_t type, Bytes body, std::uint8_t flags = wire::kFlagCbor) {
  return decode_browse_request(Frame{std::move(body), type, flags});
}

// Each root arrives as an already encoded map and is spliced in raw. The array header is written
// first, so it has to state exactly how many items follow.
Bytes roots_reply(const std::vector<Bytes>& roots) {
  cbor::Encoder e;
  e.array(roots.size());
  for (const auto& r : roots) e.raw(r);
  return cb::map({{"req_id", cb::u(1)}, {"roots", e.take()}});
}
Bytes root(std::string_view id, std::string_view name = "Docs") {
  return cb::map({{"id", cb::t(id)}, {"name", cb::t(name)}});
}

// Builds a page of n minimal entries with total equal to n. The thumb argument is a byte count,
// not content: the first entry gets that many bytes of value 1 and the others get none, so page(1,
// 24576) tests the size of one thumb alone. With n of 0 the thumb is ignored.
Bytes page(std::size_t n, std::optional<std::size_t> thumb = std::nullopt) {
  cbor::Encoder e;
  e.array(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The two branches differ in the map header as well as in the keys: three pairs with a thumb,
    // two without. A header that disagrees with its pairs would make the body malformed for the
    // wrong reason.
    if (thumb && i == 0)
      e.map(3).key("name").text("a").key("kind").text("file").key("thumb").bytes(Bytes(*thumb, 1));
    else
      e.map(2).key("name").text("a").key("kind").text("file");
  }
  return cb::map({{"req_id", cb::u(1)},
                  {"root", cb::t("r")},
                  {"path", cb::t("")},
                  {"offset", cb::u(0)},
                  {"total", cb::u(static_cast<std::uint64_t>(n))},
                  {"truncated", cb::boolean(false)},
                  {"entries", e.take()}});
}

TEST(BrowseDecode, Defaults) {
  auto list = decode_browse(BROWSE_LIST_REQUEST, cb::map({{"req_id", cb::u(4)}, {"root", cb::t("r1")}}));
  ASSERT_TRUE(list.is_message());
  const auto& l = std::get<ListRequest>(list.message());
  // Only req_id 4 and root "r1" were sent; the empty path, offset 0, limit 200, sort by name and
  // both false flags are filled in by decoding.
  EXPECT_EQ(l, (ListRequest{4, "r1", "", 0, 200, SortKey::Name, false, false}));
  // Encoding writes the filled-in defaults out, so a body of two keys comes back as one of eight.
  // Decoding and encoding again is therefore not byte-preserving for short requests.
  EXPECT_EQ(encode_browse_reply(list.message()).payload, cb::map({{"req_id", cb::u(4)},
                                                                  {"root", cb::t("r1")},
                                                                  {"path", cb::t("")},
                                                                  {"offset", cb::u(0)},
                                                                  {"limit", cb::u(200)},
                                                                  {"sort", cb::t("name")},
                                                                  {"desc", cb::boolean(false)},
                                                                  {"thumbs", cb::boolean(false)}}));
  // null is the same as absent.
  auto nulls = decode_browse(BROWSE_LIST_REQUEST, cb::map({{"req_id", cb::u(4)},
                                                           {"root", cb::t("r1")},
                                                           {"path", cb::null()},
                                                           {"limit", cb::null()},
                                                           {"sort", cb::null()}}));
  // The assertion comes before message() is used, so a refused body ends the test here instead of
  // failing on access to a record that does not exist.
  ASSERT_TRUE(nulls.is_message());
  EXPECT_EQ(nulls.message(), list.message());

  auto search = decode_browse(BROWSE_SEARCH_REQUEST, cb::map({{"req_id", cb::u(5)}, {"query", cb::t("tax")}}));
  ASSERT_TRUE(search.is_message());
  // The second member stays empty and adds no key to the encoded map, while limit 100 and thumbs
  // false are written although the sender left them out.
  EXPECT_EQ(std::get<SearchRequest>(search.message()), (SearchRequest{5, {}, "tax", 100, false}));
  EXPECT_EQ(
      encode_browse_reply(search.message()).payload,
      cb::map({{"req_id", cb::u(5)}, {"query", cb::t("tax")}, {"limit", cb::u(100)}, {"thumbs", cb::boolean(false)}}));

  auto fetch = decode_browse(BROWSE_FETCH_REQUEST,
                             cb::map({{"req_id", cb::u(6)}, {"root", cb::t("r")}, {"paths", cb::array({cb::t("a")})}}));
  ASSERT_TRUE(fetch.is_message());
  EXPECT_FALSE(std::get<FetchRequest>(fetch.message()).zip);

  auto error =
      decode_browse(BROWSE_ERROR, cb::map({{"req_id", cb::u(7)}, {"code", cb::t("busy")}, {"detail", cb::null()}}));
  ASSERT_TRUE(error.is_message());
  // A null detail leaves the optional empty, just as a missing one would.
  EXPECT_EQ(error.message(), (BrowseMessage{BrowseError{7, BrowseErrorCode::Busy, {}}}));
}

TEST(BrowseDecode, CatchAlls) {
  // Takes the record without testing for a refusal first, so it suits only words that decode. That
  // is the point of the test: an odd sort word must not make the request malformed.
  auto sort = [](Bytes word) {
    auto r = decode_browse(BROWSE_LIST_REQUEST, cb::map({{"req_id", cb::u(1)}, {"root", cb::t("r")}, {"sort", word}}));
    return std::get<ListRequest>(r.message()).sort;
  };
  EXPECT_EQ(sort(cb::t("date")), SortKey::Date);
  // Words are matched by exact case, so "Name" is as unfamiliar as "random".
  EXPECT_EQ(sort(cb::t("Name")), SortKey::Unknown);
  EXPECT_EQ(sort(cb::t("random")), SortKey::Unknown);
  auto code = decode_browse(BROWSE_ERROR, cb::map({{"req_id", cb::u(1)}, {"code", cb::t("gone")}}));
  EXPECT_EQ(std::get<BrowseError>(code.message()).code, BrowseErrorCode::Unknown);
  // The original word is not kept: "gone" decodes as Unknown and is written back as "unknown".
  EXPECT_EQ(encode_browse_reply(code.message()).payload, cb::map({{"req_id", cb::u(1)}, {"code", cb::t("unknown")}}));
  auto kind =
      decode_browse(BROWSE_LISTING_PAGE,
                    cb::map({{"req_id", cb::u(1)},
                             {"root", cb::t("")},
                             {"path", cb::t("")},
                             {"offset", cb::u(0)},
                             {"total", cb::u(1)},
                             {"truncated", cb::boolean(true)},
                             {"entries", cb::array({cb::map({{"name", cb::t("l")}, {"kind", cb::t("link")}})})}}));
  ASSERT_TRUE(kind.is_message());
  // One entry of an unfamiliar kind becomes Other and does not cost the whole page. The page's
  // empty root and path are accepted too.
  EXPECT_EQ(std::get<ListingPage>(kind.message()).entries.at(0).kind, EntryKind::Other);
}

TEST(BrowseDecode, ReplyLimits) {
  struct Case {
    const char* name;
    std::uint8_t type;
    Bytes body;
    // Null for a body that must decode, otherwise the refusal to expect.
    const char* text;
  };
  // Limits are tested in pairs, the last accepted value beside the first refused one: 64 and 65
  // roots, ids of 64 and 65 bytes, names of 255 and 256, 500 and 501 entries, thumbs of 24576 and
  // 24577 bytes. The 64 roots all share the id "r", so repeated ids are accepted. The empty name
  // sits in the second root, which catches a check that stops at the first. Offset 2^32 is one
  // past the largest 32-bit value. The extra key holds nested containers that must be skipped
  // whole before req_id can be found.
  const Case cases[] = {
      {"64 roots", BROWSE_ROOTS_REPLY, roots_reply(std::vector<Bytes>(64, root("r"))), nullptr},
      {"65 roots", BROWSE_ROOTS_REPLY, roots_reply(std::vector<Bytes>(65, root("r"))), "browse roots"},
      {"id of 64", BROWSE_ROOTS_REPLY, roots_reply({root(std::string(64, 'a'))}), nullptr},
      {"id of 65", BROWSE_ROOTS_REPLY, roots_reply({root(std::string(65, 'a'))}), "browse roots"},
      {"empty id", BROWSE_ROOTS_REPLY, roots_reply({root("")}), "browse roots"},
      {"id with dot", BROWSE_ROOTS_REPLY, roots_reply({root("a.b")}), "browse roots"},
      {"id with space", BROWSE_ROOTS_REPLY, roots_reply({root("a b")}), "browse roots"},
      {"token id", BROWSE_ROOTS_REPLY, roots_reply({root("Az09-_")}), nullptr},
      {"name of 255", BROWSE_ROOTS_REPLY, roots_reply({root("r", std::string(255, 'n'))}), nullptr},
      {"name of 256", BROWSE_ROOTS_REPLY, roots_reply({root("r", std::string(256, 'n'))}), "browse roots"},
      {"empty name", BROWSE_ROOTS_REPLY, roots_reply({root("ok"), root("r", "")}), "browse roots"},
      {"500 entries", BROWSE_LISTING_PAGE, page(500), nullptr},
      {"501 entries", BROWSE_LISTING_PAGE, page(501), "browse entries"},
      {"thumb 24576", BROWSE_LISTING_PAGE, page(1, 24576), nullptr},
      {"thumb 24577", BROWSE_LISTING_PAGE, page(1, 24577), "browse entries"},
      {"page without truncated", BROWSE_LISTING_PAGE,
       cb::map({{"req_id", cb::u(1)},
                {"root", cb::t("")},
                {"path", cb::t("")},
                {"offset", cb::u(0)},
                {"total", cb::u(0)},
                {"entries", cb::array({})}}),
       "cbor: ..."},
      {"req_id twice", BROWSE_ROOTS_REQUEST, cb::map({{"req_id", cb::u(1)}, {"req_id", cb::u(1)}}), "cbor: ..."},
      {"no req_id", BROWSE_ERROR, cb::map({{"code", cb::t("io")}}), "cbor: ..."},
      {"offset 2^32", BROWSE_LIST_REQUEST,
       cb::map({{"req_id", cb::u(1)}, {"root", cb::t("r")}, {"offset", cb::u(1ull << 32)}}), "cbor: ..."},
      {"extra key skipped", BROWSE_ROOTS_REQUEST,
       cb::map({{"x", cb::array({cb::map({{"y", cb::b(100, 1)}}), cb::null()})}, {"req_id", cb::u(1)}}), nullptr},
  };
  for (const auto& c : cases) {
    auto r = decode_browse(c.type, c.body);
    expect_decode_outcome(r, c.name, c.text);
  }
}

TEST(BrowseDecode, FlagAndOwnership) {
  // The counter is an int so that a failure prints a number and not a character. All eight types
  // must report the missing flag, whatever keys they need beyond req_id, which requires the flag
  // to be tested before the body.
  for (int t = 0x98; t <= 0x9F; ++t) {
    auto r = decode_browse(static_cast<std::uint8_t>(t), cb::map({{"req_id", cb::u(1)}}), 0);
    ASSERT_TRUE(r.is_malformed()) << t;
    EXPECT_EQ(r.error().message(), "missing CBOR flag");
  }
  // The neighbours on both sides of the range are disowned, not malformed. For 0x97 the flag is
  // missing as well, so ownership has to be settled before the flag.
  EXPECT_TRUE(decode_browse(0x97, {}, 0).is_not_mine());
  EXPECT_TRUE(decode_browse(0xA0, {}, 1).is_not_mine());
}

TEST(BrowseEncode, Forms) {
  // A false zip is left out of the payload; the next case shows that a true one is written and
  // that an empty path list still appears as an empty array.
  EXPECT_EQ(encode_browse_reply(FetchRequest{1, "r", {"a", "b"}, false}).payload,
            cb::map({{"req_id", cb::u(1)}, {"root", cb::t("r")}, {"paths", cb::array({cb::t("a"), cb::t("b")})}}));
  EXPECT_EQ(
      encode_browse_reply(FetchRequest{1, "r", {}, true}).payload,
      cb::map({{"req_id", cb::u(1)}, {"root", cb::t("r")}, {"paths", cb::array({})}, {"zip", cb::boolean(true)}}));
  EXPECT_EQ(encode_browse_reply(BrowseError{9, BrowseErrorCode::Denied, {}}).payload,
            cb::map({{"req_id", cb::u(9)}, {"code", cb::t("denied")}}));
  // An entry without optional values is {name, kind}; mtime_ms -1 is a negative integer (0x20).
  ListingPage p{
      1,
      "r",
      "d",
      0,
      2,
      false,
      {Entry{"a", EntryKind::Dir, {}, {}, {}, {}, {}, {}}, Entry{"b", EntryKind::File, 5, -1, {}, {}, {}, {}}}};
  const Frame f = encode_browse_listing(p);
  EXPECT_EQ(f.type, BROWSE_LISTING_PAGE);
  EXPECT_EQ(f.flags, 1);
  // The general encoder must give the same whole frame as the listing encoder, including type and
  // flags.
  EXPECT_EQ(encode_browse_reply(p), f);
  const Bytes entries = cb::array(
      {cb::map({{"name", cb::t("a")}, {"kind", cb::t("dir")}}),
       cb::map({{"name", cb::t("b")}, {"kind", cb::t("file")}, {"size", cb::u(5)}, {"mtime_ms", Bytes{0x20}}})});
  EXPECT_EQ(f.payload, cb::map({{"req_id", cb::u(1)},
                                {"root", cb::t("r")},
                                {"path", cb::t("d")},
                                {"offset", cb::u(0)},
                                {"total", cb::u(2)},
                                {"truncated", cb::boolean(false)},
                                {"entries", entries}}));
  // The round trip shows that optionals omitted from the payload come back empty, not as zeros.
  auto back = decode_browse_request(f);
  ASSERT_TRUE(back.is_message());
  EXPECT_EQ(std::get<ListingPage>(back.message()), p);
  // Hidden is written even when false, unlike zip in a fetch request.
  EXPECT_EQ(
      encode_browse_reply(RootsReply{1, {Root{"r", "R", false}}}).payload,
      cb::map({{"req_id", cb::u(1)},
               {"roots",
                cb::array({cb::map({{"id", cb::t("r")}, {"name", cb::t("R")}, {"hidden", cb::boolean(false)}})})}}));
}

TEST(TokenChars, Bytes) {
  // An empty string has no offending character, so the refusal of an empty id in ReplyLimits must
  // come from a separate test.
  EXPECT_FALSE(has_non_token_char(""));
  EXPECT_FALSE(has_non_token_char("AZaz09-_"));
  // The high bytes, both a valid two-byte UTF-8 letter and a lone 0x80, guard against character
  // tests that go wrong where char is signed.
  for (std::string_view t : {" ", "a.b", "a/b", "\xc3\xa9", "\x80", "a\tb", "+"})
    EXPECT_TRUE(has_non_token_char(t)) << t;
  // The result is true when something is wrong: an empty list passes, and one bad id after a good
  // root is enough to refuse the list.
  EXPECT_FALSE(check_roots(std::vector<Root>{}));
  EXPECT_TRUE(check_roots(std::vector<Root>{Root{"ok", "n"}, Root{"bad id", "n"}}));
}

}  // namespace
}  // namespace velkrin::families
