/*
 * Tests the link check, the decoding and delivery of open messages, and their encoding and
 * sending. Frames for the decoder are built by hand with the cb helpers, so decoding is not tested
 * merely against the encoder. Delivery is observed through a handler that collects messages, and
 * sending through a writer that counts its calls.
 */
#include "core/families/open.h"

#include <gtest/gtest.h>

#include "core/testing/cbor_build.h"
#include "core/testing/test_util.h"

namespace velkrin::families {
namespace {

namespace cb = velkrin::testing::cb;

TEST(CheckOpenUrl, Cases) {
  using C = OpenResultCode;
  struct Case {
    std::string url;
    std::optional<OpenResultCode> want;
  };
  const Case cases[] = {
      {"https://example.com", std::nullopt},
      {"http://example.com/a/b?q=1#f", std::nullopt},
      {"HTTPS://Example.COM", std::nullopt},
      {"hTtP://x", std::nullopt},
      {"https://user:pw@host/", std::nullopt},
      {"https://a@b@host", std::nullopt},
      {"https://host:8080", std::nullopt},
      {"https://host?x", std::nullopt},
      {"https://host#x", std::nullopt},
      {"https://[::1]:99999/x", std::nullopt},
      {"https://[fe80::1", std::nullopt},  // no closing bracket
      {"https://[x]", std::nullopt},
      {"https://host:", std::nullopt},  // the port is not judged
      {"ftp://example.com", C::Scheme},
      {"mailto:someone@example.com", C::Scheme},
      {"javascript:alert(1)", C::Scheme},
      {"a+b-c.d:x", C::Scheme},
      {"https:example.com", C::Invalid},
      {"https:/example.com", C::Invalid},
      {"https://", C::Invalid},
      {"https://user@", C::Invalid},
      {"https://user@/path", C::Invalid},
      {"https://:80", C::Invalid},
      {"https://[]", C::Invalid},
      {"https://[]:80", C::Invalid},
      {"https://[[]", C::Invalid},
      {"https:///path", C::Invalid},
      {"https://?q", C::Invalid},
      {"1http://x", C::Invalid},
      {"ht_tp://x", C::Invalid},
      {"://x", C::Invalid},
      {"example.com", C::Invalid},
      {"", C::Invalid},
      {"https://exa mple.com", C::Invalid},
      {"https://a|b", C::Invalid},
      {"ftp://a|b", C::Invalid},  // a bad byte is refused before the scheme is looked at
      {"https://a\"b", C::Invalid},
      {"https://a<b", C::Invalid},
      {"https://a>b", C::Invalid},
      {"https://a\\b", C::Invalid},
      {"https://a^b", C::Invalid},
      {"https://a`b", C::Invalid},
      {"https://a{b", C::Invalid},
      {"https://a}b", C::Invalid},
      {"https://a\tb", C::Invalid},
      {"https://a\x7f"
       "b",
       C::Invalid},
      {"https://\xc3\xa9.com", C::Invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(check_open_url(c.url), c.want) << c.url;

  // The prefix is 20 bytes long, so 8172 letters bring the link to exactly 8192 bytes; one more
  // letter goes over the limit.
  const std::string prefix = "https://example.com/";
  const std::string url8192 = prefix + std::string(8192 - prefix.size(), 'a');
  EXPECT_EQ(check_open_url(url8192), std::nullopt);
  EXPECT_EQ(check_open_url(url8192 + "a"), C::Invalid);
  // The length comes first: an over-long text of another scheme is "invalid" too.
  EXPECT_EQ(check_open_url("ftp://" + std::string(8190, 'a')), C::Invalid);
}

TEST(OpenDecode, RequestsAndResults) {
  // req_id is the one required key: a request with neither a link nor a file still decodes, and
  // refusing it is left to the receiver of the message.
  auto bare = decode_open_message(Frame{cb::map({{"req_id", cb::u(1)}}), OPEN_REQUEST, 1});
  ASSERT_TRUE(bare.is_message());
  EXPECT_EQ(bare.message(), (OpenMsg{OpenRequest{1, {}, {}, {}}}));

  // Null and undefined both count as absent for the optional keys, so the message equals the bare
  // one.
  auto nulls = decode_open_message(
      Frame{cb::map({{"req_id", cb::u(1)}, {"url", cb::null()}, {"file_id", cb::null()}, {"name", cb::undefined()}}),
            OPEN_REQUEST, 1});
  ASSERT_TRUE(nulls.is_message());
  EXPECT_EQ(nulls.message(), bare.message());

  // No lengths are judged here: a 3-byte file id and a file without a name pass.
  auto file = decode_open_message(Frame{cb::map({{"req_id", cb::u(2)}, {"file_id", cb::b(3, 1)}}), OPEN_REQUEST, 1});
  ASSERT_TRUE(file.is_message());
  EXPECT_EQ(std::get<OpenRequest>(file.message()).file_id, Bytes(3, 1));

  // The received word is not kept: "not_shared" becomes Other, and encoding that message again
  // writes "failed".
  auto odd = decode_open_message(Frame{cb::map({{"req_id", cb::u(3)}, {"code", cb::t("not_shared")}}), OPEN_RESULT, 1});
  ASSERT_TRUE(odd.is_message());
  EXPECT_EQ(odd.message(), (OpenMsg{OpenResult{3, OpenResultCode::Other}}));
  EXPECT_EQ(encode_open_message(odd.message()).payload, cb::map({{"req_id", cb::u(3)}, {"code", cb::t("failed")}}));

  // The catch-all covers unlisted words only. A missing code and a code sent as the integer 0
  // still make the frame malformed.
  EXPECT_TRUE(decode_open_message(Frame{cb::map({{"req_id", cb::u(3)}}), OPEN_RESULT, 1}).is_malformed());
  EXPECT_TRUE(
      decode_open_message(Frame{cb::map({{"req_id", cb::u(3)}, {"code", cb::u(0)}}), OPEN_RESULT, 1}).is_malformed());
  // The body is the one that decoded above; only the flags differ, so the refusal comes from the
  // flag alone.
  auto flagless = decode_open_message(Frame{cb::map({{"req_id", cb::u(1)}}), OPEN_REQUEST, 0});
  ASSERT_TRUE(flagless.is_malformed());
  EXPECT_EQ(flagless.error().message(), "missing CBOR flag");
  // 0xCE and 0xCB lie just outside the two open types. Their empty payloads and the answer NotMine
  // show that the type is judged before the body is read.
  EXPECT_TRUE(decode_open_message(Frame{{}, 0xCE, 1}).is_not_mine());
  EXPECT_TRUE(decode_open_message(Frame{{}, 0xCB, 1}).is_not_mine());
}

TEST(OpenDecode, HandsMessagesToALiveHandler) {
  std::vector<OpenMsg> seen;
  // This shared_ptr is the only owner of the handler; decode_open_msg sees it through weak and
  // does not keep it alive between calls.
  auto handler = std::make_shared<const OpenHandler>([&](OpenMsg m) { seen.push_back(std::move(m)); });
  std::weak_ptr<const OpenHandler> weak = handler;
  decode_open_msg(weak, Frame{cb::map({{"req_id", cb::u(1)}, {"url", cb::t("https://x")}}), OPEN_REQUEST, 1});
  decode_open_msg(weak, Frame{cb::map({{"req_id", cb::u(2)}}), OPEN_REQUEST, 0});  // malformed: dropped
  decode_open_msg(weak, Frame{cb::map({{"req_id", cb::u(3)}}), 0xC0, 1});          // not mine: dropped
  // An assertion that stops the test, because seen[0] is read next.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<OpenRequest>(seen[0]).url, "https://x");
  // Releasing the only owner expires weak, so the next valid frame finds no handler and the count
  // stays at one.
  handler.reset();
  decode_open_msg(weak, Frame{cb::map({{"req_id", cb::u(4)}}), OPEN_REQUEST, 1});
  EXPECT_EQ(seen.size(), 1u);
  // The temporary pointer lives until the call returns, so the lock succeeds and finds an empty
  // std::function. The check is that the call returns without throwing.
  decode_open_msg(std::make_shared<const OpenHandler>(), Frame{cb::map({{"req_id", cb::u(5)}}), OPEN_REQUEST, 1});
}

// The bodies below are what python3-cbor2 writes for the same ordered maps.
TEST(OpenEncode, GoldenBodiesAndCapability) {
  // Sixteen different, ascending bytes, so that a dropped or swapped byte of the file id shows in
  // the encoded body.
  Bytes id(16);
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i);
  // {"req_id": 1, "url": "https://x"}: two entries
  EXPECT_EQ(velkrin::testing::hex(encode_open_message(OpenRequest{1, "https://x", {}, {}}).payload),
            "a2667265715f6964016375726c6968747470733a2f2f78");
  // {"req_id": 1, "file_id": h'00..0f', "name": "a.pdf"}: three entries
  EXPECT_EQ(velkrin::testing::hex(encode_open_message(OpenRequest{1, {}, id, "a.pdf"}).payload),
            "a3667265715f6964016766696c655f696450000102030405060708090a0b0c0d0e0f646e616d6565612e706466");
  // {"req_id": 7, "code": "asked"}
  const Frame result = encode_open_message(OpenResult{7, OpenResultCode::Asked});
  EXPECT_EQ(result.type, OPEN_RESULT);
  EXPECT_EQ(result.flags, 1);
  EXPECT_EQ(velkrin::testing::hex(result.payload), "a2667265715f69640764636f64656561736b6564");
  // The catch-all and "failed" are written alike.
  EXPECT_EQ(encode_open_message(OpenResult{7, OpenResultCode::Other}),
            encode_open_message(OpenResult{7, OpenResultCode::Failed}));

  // Counts writer calls, to tell a request refused before writing from one that was written.
  int writes = 0;
  // The writer always succeeds, so an error below can come only from the capability check.
  FrameWriter write = [&](const Frame&) -> std::expected<void, ProtocolError> {
    ++writes;
    return {};
  };
  // A result answers the peer's own request: no capability needed.
  EXPECT_TRUE(send_open_message(0, OpenResult{7, OpenResultCode::Denied}, write));
  EXPECT_EQ(writes, 1);
  // The peer has a capability, but not CAP_OPEN: the request must be refused for the missing bit,
  // not merely for an empty mask.
  auto refused = send_open_message(CAP_EDIT, OpenRequest{1, "https://x", {}, {}}, write);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), wire::ErrorCode::VersionUnsupported);
  EXPECT_EQ(refused.error().message(), "peer does not support Open on PC; nothing sent");
  // Still one: the refused request did not reach the writer.
  EXPECT_EQ(writes, 1);
  EXPECT_TRUE(send_open_message(CAP_OPEN, OpenRequest{1, "https://x", {}, {}}, write));
  EXPECT_EQ(writes, 2);
}

}  // namespace
}  // namespace velkrin::families
