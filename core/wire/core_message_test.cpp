/*
 * Exercises decode_core_message with control frames written as hex, and checks the control
 * encoders against exact bytes. Table rows pair a frame with an Outcome, and check compares the
 * two. The error code tests cover the values on either side of each accepted range, and the final
 * test decodes what the encoder wrote.
 */
#include "core/wire/core_message.h"

#include <gtest/gtest.h>

#include "core/testing/test_util.h"

namespace velkrin::wire {
namespace {

using velkrin::testing::hex;
using velkrin::testing::unhex;

// Hex for the integer 1 inside depth one-element arrays: nest(2) gives "818101", which is [[1]].
std::string nest(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "81";
  return s + "01";
}

// Expected outcome: a message, or a code with an exact message (or a prefix
// when the text ends in "...").
struct Outcome {
  // Decides which kind of outcome is expected: when set, code and text are ignored.
  std::optional<CoreMessage> msg;
  ErrorCode code = ErrorCode::Ok;
  std::string text;
};
Outcome ok(CoreMessage m) { return {std::move(m), ErrorCode::Ok, {}}; }
Outcome err(ErrorCode c, std::string t) { return {std::nullopt, c, std::move(t)}; }

// Being a separate function, a failed ASSERT here leaves only this call, and the table loop goes
// on to the next row.
void check(const char* name, const Frame& f, const Outcome& want) {
  auto r = decode_core_message(f);
  if (want.msg) {
    ASSERT_TRUE(r) << name << ": " << r.error().debug();
    EXPECT_EQ(*r, *want.msg) << name;
    return;
  }
  ASSERT_FALSE(r) << name;
  EXPECT_TRUE(r.error().is_protocol()) << name;
  EXPECT_EQ(r.error().code(), want.code) << name << ": " << r.error().debug();
  // Copied into a string of its own so that it can be compared and printed.
  const std::string msg(r.error().message());
  if (want.text.ends_with("...")) {
    // Cuts off the three dots: "cbor: ..." has 9 characters, so the prefix is the 6 of "cbor: ".
    // Such rows fix the kind of failure but not the wording of the CBOR reader.
    const std::string_view prefix(want.text.data(), want.text.size() - 3);
    EXPECT_TRUE(msg.starts_with(prefix)) << name << ": " << msg;
  } else {
    EXPECT_EQ(msg, want.text) << name;
  }
}

TEST(DecodeCoreMessage, ControlMessagesAndBodyRules) {
  struct Case {
    const char* name;
    std::uint8_t type;
    std::uint8_t flags;
    std::string body;
    Outcome want;
  };
  const auto M = ErrorCode::MalformedFrame;
  // The rows show how lenient the reader is. Unknown keys with nested values, a leading
  // self-describe tag (d9d9f7), an indefinite-length map, a byte-string key and bytes after the
  // map are all accepted. Duplicate and missing keys, negative numbers and a skipped value nested
  // 300 deep are refused. In the reopens row the value is 0x100000000, one more than 32 bits can
  // hold.
  const Case cases[] = {
      {"pong without flag", 0x02, 0x00, "a1616e07", ok(Pong{7})},
      {"ping without flag", 0x01, 0x00, "a1616e07", err(M, "missing CBOR flag")},
      {"ping empty body", 0x01, 0x01, "", err(M, "cbor: ...")},
      {"close with flag and payload", 0x03, 0x01, "deadbeef", ok(Close{})},
      {"unknown key skipped", 0x01, 0x01, "a2616e016178818181" "01", ok(Ping{1})},
      {"duplicate", 0x01, 0x01, "a2616e01616e02", err(M, "cbor: duplicate field \"n\"")},
      {"missing", 0x01, 0x01, "a0", err(M, "cbor: missing field \"n\"")},
      {"negative", 0x01, 0x01, "a1616e20", err(M, "cbor: ...")},
      {"max", 0x01, 0x01, "a1616e1bffffffffffffffff", ok(Ping{UINT64_MAX})},
      {"array body", 0x01, 0x01, "81616e", err(M, "cbor: ...")},
      {"tag before map", 0x01, 0x01, "d9d9f7a1616e03", ok(Ping{3})},
      {"indefinite map", 0x01, 0x01, "bf616e03ff", ok(Ping{3})},
      {"trailing bytes", 0x01, 0x01, "a1616e03a0", ok(Ping{3})},
      {"byte-string key", 0x01, 0x01, "a1416e03", ok(Ping{3})},
      {"nesting 300", 0x0f, 0x01, "a364636f64651865636d73676178617a" + nest(300), err(M, "cbor: ...")},
      {"error unknown code", 0x0f, 0x01, "a264636f64651903e7636d73676178",
       err(M, "cbor: field \"code\": unknown error code 999")},
      {"error reason null", 0x0f, 0x01, "a364636f64651865636d7367617866726561736f6ef6",
       ok(ErrorMsg{ErrorCode::MalformedFrame, "x", std::nullopt, std::nullopt})},
      {"error full", 0x0f, 0x01,
       "a464636f646518cd636d7367617866726561736f6e696e6f5f77696e646f776772656f70656e7302",
       ok(ErrorMsg{ErrorCode::PairingExpired, "x", "no_window", 2u})},
      {"error without flag", 0x0f, 0x00, "a0", err(M, "missing CBOR flag")},
      {"error reopens too wide", 0x0f, 0x01, "a364636f64651865636d736761786772656f70656e731b0000000100000000",
       err(M, "cbor: ...")},
      {"revoke", 0x14, 0x01, "a166726561736f6e68756e706169726564", ok(Revoke{"unpaired"})},
      {"revoke missing reason", 0x14, 0x01, "a0", err(M, "cbor: missing field \"reason\"")},
      {"revoke reason bytes", 0x14, 0x01, "a166726561736f6e4161", err(M, "cbor: ...")},
      {"extension", 0x85, 0x06, "ffff", ok(Extension{0x85})},
      {"extension 0xff", 0xff, 0x00, "", ok(Extension{0xff})},
      {"type 0x05", 0x05, 0x01, "a0", err(ErrorCode::UnknownMessageType, "unknown frame")},
      {"type 0x00", 0x00, 0x00, "", err(ErrorCode::UnknownMessageType, "unknown frame")},
  };
  for (const auto& c : cases) check(c.name, Frame{unhex(c.body), c.type, c.flags}, c.want);
}

// The accepted values are the last code of each group, plus 0, and go through encode_error_msg.
// The refused ones include the neighbour above each, such as 105 after 104 and 310 after 309, as
// well as the values just below the next hundred.
TEST(DecodeErrorCode, TableOfCodes) {
  for (std::uint64_t v : {0, 104, 206, 309, 401, 502}) {
    const Frame f = encode_error_msg(ErrorMsg{static_cast<ErrorCode>(v), "m", {}, {}});
    auto r = decode_core_message(f);
    ASSERT_TRUE(r) << v;
    EXPECT_EQ(static_cast<std::uint64_t>(std::get<ErrorMsg>(*r).code), v);
  }
  for (std::uint64_t v : {1, 99, 105, 199, 207, 299, 310, 399, 402, 499, 503, 65535}) {
    // Written with the CBOR encoder directly, so that the body carries a number for which there is
    // no ErrorCode.
    const Bytes body = cbor::Encoder().map(2).key("code").uint(v).key("msg").text("m").take();
    auto r = decode_core_message(Frame{body, 0x0f, 1});
    ASSERT_FALSE(r) << v;
    EXPECT_EQ(r.error().code(), ErrorCode::MalformedFrame);
    EXPECT_NE(r.error().message().find("unknown error code " + std::to_string(v)), std::string_view::npos)
        << r.error().message();
  }
  // 65536 and -1 are refused by the integer reader before the table is consulted.
  for (const char* code : {"1a00010000", "20"}) {
    const Bytes body = unhex(std::string("a264636f6465") + code + "636d736761");
    auto r = decode_core_message(Frame{body, 0x0f, 1});
    ASSERT_FALSE(r) << code;
    EXPECT_TRUE(r.error().message().starts_with("cbor: ")) << r.error().message();
    // Both kinds of refusal begin with "cbor: ", so the absence of this phrase is what tells a
    // reader failure from a table failure.
    EXPECT_EQ(r.error().message().find("unknown error code"), std::string_view::npos) << r.error().message();
  }
}

// Covers the entry count for two, three and four keys. Codes such as 201 are above 23, so they
// take the prefix byte 18 before the value: 18c9.
TEST(EncodeControl, GoldenBytes) {
  // {"code": 201, "msg": "peer not accepted"}: two entries.
  const Frame a = encode_error_msg(error_with_message(ErrorCode::UnknownPeer, "peer not accepted"));
  EXPECT_EQ(a.type, 0x0f);
  EXPECT_EQ(a.flags, 0x01);
  EXPECT_EQ(hex(a.payload), "a2" "64636f6465" "18c9" "636d7367" "7170656572206e6f74206163636570746564");
  // {"code": 205, "msg": "pairing window expired", "reason": "no_window"}: three.
  const Frame b = encode_error_msg(error_with_reason(ErrorCode::PairingExpired, "no_window", "pairing window expired"));
  EXPECT_EQ(hex(b.payload),
            "a3" "64636f6465" "18cd" "636d7367" "7670616972696e672077696e646f772065787069726564"
            "66726561736f6e" "696e6f5f77696e646f77");
  // With reopens: four, reopens last.
  ErrorMsg c = error_with_reason(ErrorCode::PairingFailed, "store_failed", "could not save the pairing");
  c.reopens = 3;
  const Bytes cp = encode_error_msg(c).payload;
  EXPECT_EQ(cp[0], 0xa4);
  // The last 18 hex digits are 9 bytes: one head byte, the seven letters of "reopens" and the
  // value 3. Comparing the tail shows that reopens is written last.
  EXPECT_EQ(hex(cp).substr(hex(cp).size() - 18), "6772656f70656e7303");  // "reopens": 3
  // Round trips.
  for (const ErrorMsg& e : {error_with_message(ErrorCode::Revoked, "peer not accepted"), c}) {
    auto r = decode_core_message(encode_error_msg(e));
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<ErrorMsg>(*r), e);
  }
  const Frame rv = encode_revoke(kRevokeUnpaired);
  EXPECT_EQ(rv.type, 0x14);
  EXPECT_EQ(rv.flags, 0x01);
  // The same bytes as the "revoke" row of the decode table, which ties the encoder and the decoder
  // to one form.
  EXPECT_EQ(hex(rv.payload), "a166726561736f6e68756e706169726564");
  const Frame cl = encode_close();
  EXPECT_EQ(cl.type, 0x03);
  EXPECT_EQ(cl.flags, 0x00);
  EXPECT_TRUE(cl.payload.empty());
}

}  // namespace
}  // namespace velkrin::wire
