/*
 * Checks the clipboard and text messages in both directions: bodies built by hand go through
 * decode_core_message or a body decoder, and encoder output is compared byte for byte with
 * expected hex. The decode tests separate two outcomes: a field that breaks the message, giving an
 * error with an exact code, and an html part that is merely unusable, which is dropped while the
 * message still decodes. Frame types 0x30 to 0x33 are clipboard, clipboard ack, text and text ack.
 */
#include "core/wire/clipboard_messages.h"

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

// Builds a clipboard body with fixed id and ts_ms, so a case varies just the mime, the data length
// and the html length. An html_len of 0 still writes an "html" key with an empty string; only
// nullopt leaves the key out.
Bytes clip_body(std::string_view mime, std::size_t data_len, std::optional<std::size_t> html_len) {
  std::vector<cb::Entry> e = {{"id", cb::u(1)}, {"mime", cb::t(mime)}, {"data", cb::b(data_len, 'd')},
                              {"ts_ms", cb::u(5)}};
  if (html_len) e.emplace_back("html", cb::t(std::string(*html_len, 'h')));
  return cb::map_of(e);
}

// Each row that decodes states whether html survives. Html needs a mime starting with lower-case
// "text/": "TEXT/plain" and plain "text" both lose it. Losing html is not an error, so those rows
// still expect a Clipboard.
TEST(ClipboardDecode, HtmlRulesAndLimits) {
  struct Case {
    const char* name;
    Bytes body;
    std::optional<std::size_t> html;  // the html length kept; nullopt: dropped
    // Read only when msg is set; a row without msg expects success and leaves this at Ok.
    ErrorCode code = ErrorCode::Ok;
    const char* msg = nullptr;
  };
  // 5 characters of "text/" plus 122 make 127, the longest mime accepted; the row that adds one
  // more "x" gets the error "mime".
  const std::string mime127 = "text/" + std::string(122, 'x');
  // The size rows sit on both sides of a limit. Data of 651264 with html of 393216 comes to
  // 1044480 bytes and keeps the html, while one more data byte drops it. Html of 393217 is dropped
  // even with no data at all. An empty or null html ends up as nullopt, the same as an absent one.
  const Case cases[] = {
      {"text keeps html", clip_body("text/plain;charset=utf-8", 10, 100), 100},
      {"image drops html", clip_body("image/png", 10, 100), std::nullopt},
      {"capitals drop html", clip_body("TEXT/plain", 10, 100), std::nullopt},
      {"short mime drops html", clip_body("text", 10, 100), std::nullopt},
      {"limits exactly", clip_body("text/html", 651264, 393216), 393216},
      {"one more byte of data", clip_body("text/html", 651265, 393216), std::nullopt},
      {"html too long", clip_body("text/html", 0, 393217), std::nullopt},
      {"empty html", clip_body("text/plain", 3, 0), std::nullopt},
      {"html null",
       cb::map({{"id", cb::u(1)}, {"mime", cb::t("text/plain")}, {"data", cb::b(1, 'd')}, {"ts_ms", cb::u(5)},
                {"html", cb::null()}}),
       std::nullopt},
      {"mime 127", clip_body(mime127, 1, std::nullopt), std::nullopt},
      {"mime 128", clip_body(mime127 + "x", 1, std::nullopt), {}, ErrorCode::MalformedFrame, "mime"},
      {"missing ts_ms", cb::map({{"id", cb::u(1)}, {"mime", cb::t("text/plain")}, {"data", cb::b(1, 'd')}}), {},
       ErrorCode::MalformedFrame, "cbor: missing field \"ts_ms\""},
      {"missing all", cb::map({}), {}, ErrorCode::MalformedFrame, "cbor: missing field \"id\""},
      {"data as text", cb::map({{"id", cb::u(1)}, {"mime", cb::t("t")}, {"data", cb::t("x")}, {"ts_ms", cb::u(1)}}),
       {}, ErrorCode::MalformedFrame, "cbor: ..."},
      {"data as array", cb::map({{"id", cb::u(1)}, {"mime", cb::t("t")}, {"data", cb::byte_array(3)}, {"ts_ms", cb::u(1)}}),
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = decode_core_message(Frame{c.body, 0x30, kFlagCbor});
    // Rows with a message expect failure, and there is no decoded value to look at afterwards,
    // hence the continue.
    if (c.msg) {
      EXPECT_TRUE(fails_with(r, c.code, c.msg)) << c.name;
      continue;
    }
    // An ASSERT, because the next line dereferences r, which must hold a value. A failure here
    // ends the whole test, so later rows do not run.
    ASSERT_TRUE(r) << c.name << ": " << r.error().debug();
    const auto& clip = std::get<Clipboard>(*r);
    // Presence is compared first so that the size check below never dereferences an empty html.
    ASSERT_EQ(clip.html.has_value(), c.html.has_value()) << c.name;
    if (c.html) {
      EXPECT_EQ(clip.html->size(), *c.html) << c.name;
    }
  }
}

// Calls the body decoders directly, which skips the frame layer. Data of 1048576 bytes (1 MiB)
// passes and 1048577 fails as a whole, unlike oversized html, which is only dropped. The
// 200-character mime would be refused by itself, so getting ClipboardTooLarge shows which check
// runs first.
TEST(ClipboardDecode, SizeChecksOfTheBodyDecoder) {
  // Above what a frame can carry, so only direct callers meet these.
  EXPECT_TRUE(fails_with(decode_clipboard_body(clip_body("text/plain", 1048577, 10)), ErrorCode::ClipboardTooLarge,
                         "clipboard"));
  // The data check comes before the mime check.
  EXPECT_TRUE(fails_with(decode_clipboard_body(clip_body(std::string(200, 'm'), 1048577, std::nullopt)),
                         ErrorCode::ClipboardTooLarge, "clipboard"));
  EXPECT_TRUE(decode_clipboard_body(clip_body("text/plain", 1048576, std::nullopt)));
  const Bytes big_text = cb::map({{"id", cb::u(1)}, {"text", cb::t(std::string(1048577, 't'))}});
  EXPECT_TRUE(fails_with(decode_text_body(big_text), ErrorCode::FrameTooLarge, "text too large"));
}

// Text may be empty but not absent, and must be a text string, not bytes. Html of 393217
// characters is dropped here as in a clipboard message, and the text still arrives.
TEST(TextDecode, HtmlAndRequiredText) {
  auto r = decode_core_message(
      Frame{cb::map({{"id", cb::u(3)}, {"text", cb::t("")}, {"html", cb::t("<i>x</i>")}}), 0x32, kFlagCbor});
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<Text>(*r), (Text{3, "", "<i>x</i>"}));
  auto dropped = decode_core_message(
      Frame{cb::map({{"id", cb::u(3)}, {"text", cb::t("abc")}, {"html", cb::t(std::string(393217, 'h'))}}), 0x32,
            kFlagCbor});
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(std::get<Text>(*dropped).html);
  EXPECT_TRUE(fails_with(decode_core_message(Frame{cb::map({{"id", cb::u(3)}}), 0x32, kFlagCbor}),
                         ErrorCode::MalformedFrame, "cbor: missing field \"text\""));
  EXPECT_TRUE(fails_with(decode_core_message(Frame{cb::map({{"id", cb::u(3)}, {"text", cb::b(1, 'x')}}), 0x32, kFlagCbor}),
                         ErrorCode::MalformedFrame, "cbor: ..."));
}

// Both ack types share one body form, so the same bodies run against each. The extra "ok" key must
// be ignored, and a missing id or a missing CBOR flag must fail.
TEST(AckDecode, IdAlone) {
  // The loop variable is declared as std::uint8_t because the braces of Frame{...} refuse a
  // narrowing conversion from a non-constant int.
  for (std::uint8_t type : {0x31, 0x33}) {
    auto a = decode_core_message(Frame{cb::map({{"id", cb::u(7)}}), type, kFlagCbor});
    ASSERT_TRUE(a);
    auto b = decode_core_message(Frame{cb::map({{"id", cb::u(7)}, {"ok", cb::boolean(true)}}), type, kFlagCbor});
    ASSERT_TRUE(b);
    if (type == 0x31) {
      EXPECT_EQ(std::get<ClipboardAck>(*a).id, 7u);
      EXPECT_EQ(std::get<ClipboardAck>(*b).id, 7u);
    } else {
      EXPECT_EQ(std::get<TextAck>(*a).id, 7u);
      EXPECT_EQ(std::get<TextAck>(*b).id, 7u);
    }
    EXPECT_TRUE(fails_with(decode_core_message(Frame{cb::map({}), type, kFlagCbor}), ErrorCode::MalformedFrame,
                           "cbor: missing field \"id\""));
    EXPECT_TRUE(fails_with(decode_core_message(Frame{cb::map({{"id", cb::u(7)}}), type, 0}), ErrorCode::MalformedFrame,
                           "missing CBOR flag"));
  }
  // An empty map lacks every required field, so seeing the flag error instead of a missing field
  // shows that the flag is tested before the body is read.
  for (std::uint8_t type : {0x30, 0x32})
    EXPECT_TRUE(fails_with(decode_core_message(Frame{cb::map({}), type, 0}), ErrorCode::MalformedFrame,
                           "missing CBOR flag"));
}

// Pins the exact bytes, including key order and the shortest integer forms, then decodes the
// encoder's output to show that both sides agree.
TEST(ClipboardEncode, GoldenBytes) {
  // The values reach the longer CBOR heads: the mime has 24 characters, one too many for a
  // one-byte head, so it starts with 78 18, and the timestamp needs more than 32 bits, so it
  // starts with 1b and takes eight bytes.
  const Clipboard clip{1, std::string(kPlainTextMime), to_bytes("hi"), 1700000000000, "<b>hi</b>"};
  const Frame f = encode_clipboard(clip);
  EXPECT_EQ(f.type, 0x30);
  EXPECT_EQ(f.flags, 0x01);
  EXPECT_EQ(hex(f.payload),
            "a5"                                                    // map(5)
            "6269" "64" "01"                                        // "id": 1
            "646d696d65" "7818746578742f706c61696e3b636861727365743d7574662d38"  // "mime": "text/plain;charset=utf-8"
            "6464617461" "426869"                                   // "data": h'6869'
            "6574735f6d73" "1b0000018bcfe56800"                     // "ts_ms": 1700000000000
            "6468746d6c" "693c623e68693c2f623e");                   // "html": "<b>hi</b>"
  Clipboard no_html = clip;
  no_html.html.reset();
  // The first byte is 0xa0 plus the number of entries, so leaving out html must turn a5 into a4.
  // The text message below goes from a2 to a3 in the same way.
  EXPECT_EQ(encode_clipboard(no_html).payload[0], 0xa4);

  const Frame t = encode_text(Text{2, "hello", std::nullopt});
  EXPECT_EQ(t.type, 0x32);
  EXPECT_EQ(hex(t.payload), "a2" "626964" "02" "6474657874" "6568656c6c6f");  // {"id": 2, "text": "hello"}
  EXPECT_EQ(encode_text(Text{2, "hello", "<p>"}).payload[0], 0xa3);

  const Frame ack = encode_text_ack(7);
  EXPECT_EQ(ack.type, 0x33);
  EXPECT_EQ(ack.flags, 0x01);
  EXPECT_EQ(hex(ack.payload), "a162696407");  // {"id": 7}
  EXPECT_EQ(encode_clipboard_ack(7).type, 0x31);

  // The round trip is exact for clip because its mime starts with "text/" and its html is short;
  // otherwise the decoder would drop the html and the comparison would fail.
  for (const auto& c : {clip, no_html}) {
    auto back = decode_core_message(encode_clipboard(c));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<Clipboard>(*back), c);
  }
}

}  // namespace
}  // namespace velkrin::wire
