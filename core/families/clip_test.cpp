/*
 * Checks the clipboard frames in both directions. The CLIP_DATA cases start from a Body that is
 * valid as it stands, a two-byte inline text, and change the few fields that matter; clip_data
 * turns it into CBOR and decode_clip wraps that in a flagged frame. The expected texts pin the
 * order of the decoder's checks, since some bodies break two rules at once. The encoding test
 * compares payloads byte for byte, so key order counts as much as content. The tests share no
 * state.
 */
#include "core/families/clip.h"
#include "core/families/decode_outcome_test_util.h"

#include <gtest/gtest.h>

#include "core/testing/cbor_build.h"
#include "core/testing/test_util.h"

namespace velkrin::families {
namespace {

namespace cb = velkrin::testing::cb;

// The cases name only the fields they change.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

struct Body {
  std::string kind = "text";
  std::string mime = "text/plain;charset=utf-8";
  std::optional<std::uint64_t> size;  // default: the data's length
  // A blob case must clear this with .data = {}, or the body carries both forms and is refused
  // with "clip data xor blob_id".
  std::optional<Bytes> data = Bytes{'h', 'i'};
  std::optional<Bytes> blob_id;
  std::optional<std::string> html;
};

// Writes the keys in the order the encoder uses and leaves absent optionals out. With no size
// given, the default data yields 2 and missing data yields 0, so the cases without data state a
// size themselves.
Bytes clip_data(const Body& b) {
  std::vector<cb::Entry> e = {{"req_id", cb::u(5)}, {"kind", cb::t(b.kind)}, {"mime", cb::t(b.mime)}};
  e.emplace_back("size", cb::u(b.size ? *b.size : (b.data ? b.data->size() : 0)));
  if (b.data) e.emplace_back("data", cb::b(*b.data));
  if (b.blob_id) e.emplace_back("blob_id", cb::b(*b.blob_id));
  e.emplace_back("ts_ms", cb::u(1700000000000));
  if (b.html) e.emplace_back("html", cb::t(*b.html));
  return cb::map_of(e);
}

// The last value is the flags: 1 marks a CBOR body, and with 0 the frame would be refused as
// "missing CBOR flag" whatever the Body holds.
FamilyDecode<ClipMsg> decode_clip(const Body& b) { return decode_clip_msg(Frame{clip_data(b), CLIP_DATA, 1}); }

TEST(ClipDataDecode, ChecksInOrder) {
  struct Case {
    const char* name;
    Body body;
    const char* text;  // nullptr: decodes
  };
  const Bytes blob(16, 0xB1);
  // Limits are tried on both sides: 1044480 bytes of data decode and 1044481 do not; a blob may
  // claim 33554432 bytes but not 33554433. Bodies with two faults show which check comes first: a
  // 128-byte mime together with size 9 for 2 bytes of data gives "clip mime".
  const Case cases[] = {
      {"inline text", {}, nullptr},
      {"inline text at the limit", {.data = Bytes(1044480, 'a')}, nullptr},
      {"inline text one byte over", {.data = Bytes(1044481, 'a')}, "clip inline size"},
      {"size one more than the data", {.size = 3}, "clip inline size"},
      {"size one less than the data", {.size = 1}, "clip inline size"},
      {"text not utf-8", {.data = Bytes{0xC3, 0x28}}, "clip text not utf-8"},
      {"url not utf-8", {.kind = "url", .data = Bytes{0xFF}}, "clip text not utf-8"},
      {"image need not be utf-8", {.kind = "image", .mime = "image/png", .data = Bytes{0x89, 0xFF}}, nullptr},
      {"image by blob", {.kind = "image", .mime = "image/png", .size = 33554432, .data = {}, .blob_id = blob}, nullptr},
      {"blob too large",
       {.kind = "image", .mime = "image/png", .size = 33554433, .data = {}, .blob_id = blob},
       "clip blob"},
      {"text by blob", {.kind = "text", .size = 5, .data = {}, .blob_id = blob}, "clip blob"},
      {"blob id of 15",
       {.kind = "image", .mime = "image/png", .size = 5, .data = {}, .blob_id = Bytes(15, 1)},
       "clip blob"},
      {"both", {.kind = "image", .mime = "image/png", .blob_id = blob}, "clip data xor blob_id"},
      {"neither", {.size = 5, .data = {}}, "clip data xor blob_id"},
      {"mime 127", {.mime = std::string(127, 'm')}, nullptr},
      {"mime 128", {.mime = std::string(128, 'm')}, "clip mime"},
      {"mime 128 before both", {.mime = std::string(128, 'm'), .blob_id = blob}, "clip mime"},
      {"mime 128 before inline size", {.mime = std::string(128, 'm'), .size = 9}, "clip mime"},
      {"unknown kind", {.kind = "file"}, "cbor: ..."},
  };
  for (const auto& c : cases) {
    auto r = decode_clip(c.body);
    expect_decode_outcome(r, c.name, c.text);
  }
}

TEST(ClipDataDecode, HtmlRule) {
  auto html_of = [](const Body& b) {
    auto r = decode_clip(b);
    // EXPECT rather than ASSERT, because the lambda returns a value and ASSERT works only in a
    // void function.
    EXPECT_TRUE(r.is_message());
    return std::get<ClipData>(r.message()).html;
  };
  // 1000000 + 44480 = 1044480, exactly kClipInlineMax, so the html stays. With one byte more, as
  // below, it is dropped while the text still decodes.
  EXPECT_EQ(html_of({.data = Bytes(1000000, 'a'), .html = std::string(44480, 'h')})->size(), 44480u);
  EXPECT_FALSE(html_of({.data = Bytes(1000000, 'a'), .html = std::string(44481, 'h')}));
  EXPECT_FALSE(html_of({.html = std::string()}));
  // Here 2 + 393217 is well below 1044480, so the sum is not what drops this html.
  EXPECT_FALSE(html_of({.html = std::string(393217, 'h')}));
  EXPECT_EQ(html_of({.kind = "url", .html = "<a>"}), "<a>");
  // An image loses its html both inline, as here, and by blob, as in the next check.
  EXPECT_FALSE(html_of({.kind = "image", .mime = "image/png", .html = "<img>"}));
  EXPECT_FALSE(
      html_of({.kind = "image", .mime = "image/png", .size = 5, .data = {}, .blob_id = Bytes(16, 1), .html = "<b>"}));
  // Dropped before the data rules run: a refused body is refused for its data.
  auto r = decode_clip({.size = 9, .html = "<b>"});
  ASSERT_TRUE(r.is_malformed());
  EXPECT_EQ(r.error().message(), "clip inline size");
}

TEST(ClipDecode, PullErrorAndOwnership) {
  // The unknown key "x" comes first and holds an array, so the decoder has to step over a nested
  // value before it reaches req_id.
  auto pull = decode_clip_msg(Frame{cb::map({{"x", cb::array({cb::u(1)})}, {"req_id", cb::u(8)}}), CLIP_PULL, 1});
  ASSERT_TRUE(pull.is_message());
  EXPECT_EQ(pull.message(), (ClipMsg{ClipPull{8}}));
  auto quota = decode_clip_msg(Frame{cb::map({{"req_id", cb::u(8)}, {"code", cb::t("quota")}}), CLIP_ERROR, 1});
  ASSERT_TRUE(quota.is_message());
  EXPECT_EQ(quota.message(), (ClipMsg{ClipError{8, ClipCode::Unknown}}));
  // The Unknown fallback covers words; a code sent as a number is malformed.
  EXPECT_TRUE(
      decode_clip_msg(Frame{cb::map({{"req_id", cb::u(8)}, {"code", cb::u(2)}}), CLIP_ERROR, 1}).is_malformed());
  // The one-byte payload is not a valid CBOR item either, so the text shows that the flag is
  // checked before the body.
  for (std::uint8_t t : {CLIP_PULL, CLIP_DATA, CLIP_ERROR}) {
    auto r = decode_clip_msg(Frame{{0xFF}, t, 0});
    ASSERT_TRUE(r.is_malformed());
    EXPECT_EQ(r.error().message(), "missing CBOR flag");
  }
  // Flag and body are well formed here, so the type alone decides; 0x83 is the first value past
  // the family.
  for (int t : {0x83, 0x8F, 0x97, 0xB4, 0xCE, 0xD8, 0xFF, 0x30})
    EXPECT_TRUE(decode_clip_msg(Frame{cb::map({{"req_id", cb::u(1)}}), static_cast<std::uint8_t>(t), 1}).is_not_mine());
}

// The bodies below are what python3-cbor2 writes for the same ordered maps.
TEST(ClipEncode, GoldenBodies) {
  // {"req_id": 5, "kind": "text", "mime": "text/plain", "size": 2, "data": h'6869', "ts_ms": 1700000000000,
  //  "html": "<b>"}
  EXPECT_EQ(
      velkrin::testing::hex(
          encode_clip_message(ClipData{5, ClipKind::Text, "text/plain", 2, Bytes{'h', 'i'}, {}, 1700000000000, "<b>"})
              .payload),
      "a7667265715f696405646b696e646474657874646d696d656a746578742f706c61696e6473697a6502646461746142686965"
      "74735f6d731b0000018bcfe568006468746d6c633c623e");
  // {"req_id": 5, "kind": "image", "mime": "image/png", "size": 2000000, "blob_id": h'00' * 16, "ts_ms": 1}
  EXPECT_EQ(
      velkrin::testing::hex(
          encode_clip_message(ClipData{5, ClipKind::Image, "image/png", 2000000, {}, Bytes(16, 0), 1, {}}).payload),
      "a6667265715f696405646b696e6465696d616765646d696d6569696d6167652f706e676473697a651a001e848067626c6f625f"
      "696450000000000000000000000000000000006574735f6d7301");
  // {"req_id": 5, "code": "unsupported_kind"}
  const Frame reply = encode_clip_reply(5, ClipCode::UnsupportedKind);
  EXPECT_EQ(reply.type, CLIP_ERROR);
  EXPECT_EQ(reply.flags, 1);
  // The comparison is on bytes: the same two entries with code before req_id would fail.
  EXPECT_EQ(velkrin::testing::hex(reply.payload), "a2667265715f69640564636f646570756e737570706f727465645f6b696e64");
}

}  // namespace
}  // namespace velkrin::families
