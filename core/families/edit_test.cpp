/*
 * Checks the edit messages from field level up to sending. For decoding, the *_fields functions
 * give a valid set of entries per message, body applies a few changes to it, and the table states
 * the refusal text that must follow. The encoding test compares payloads with fixed bytes and
 * decodes them again, so both directions must agree. The last test counts calls of the writer to
 * prove that a refused message is never written. No state passes from one test to another.
 */
#include "core/families/edit.h"
#include "core/families/decode_outcome_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/testing/cbor_build.h"
#include "core/testing/test_util.h"

namespace velkrin::families {
namespace {

namespace cb = velkrin::testing::cb;

// A body with one entry replaced, added (value given) or removed (value empty).
Bytes body(std::vector<cb::Entry> base, std::vector<cb::Entry> changes = {}) {
  // Changes are applied one after the other, so a later change to the same key acts on the result
  // of the earlier one.
  for (auto& [k, v] : changes) {
    auto it = std::find_if(base.begin(), base.end(), [&](const cb::Entry& e) { return e.first == k; });
    // An empty value can stand for removal because every encoded CBOR item takes at least one
    // byte; even an empty text is not empty here. Removing a key that is not there does nothing.
    if (v.empty()) {
      if (it != base.end()) base.erase(it);
    } else if (it != base.end()) {
      // A replaced entry keeps its place in the map, so the key order of the base stays as it was.
      it->second = v;
    } else {
      // A new key goes to the end: a mime added to open_fields follows blake3, while an app added
      // to opened_fields follows name, unlike in the encoder's output. The decoder has to accept
      // either order.
      base.emplace_back(k, v);
    }
  }
  return cb::map_of(base);
}

// Holds the required fields and leaves out the optional mime, so the unchanged body also shows
// that mime may be missing. The ids and the digest are 16 and 32 bytes long, and changing one of
// these lengths is enough for a refusal.
std::vector<cb::Entry> open_fields() {
  return {{"session_id", cb::b(16, 1)},
          {"file_id", cb::b(16, 2)},
          {"name", cb::t("notes.txt")},
          {"size", cb::u(10)},
          {"blake3", cb::b(32, 3)}};
}
std::vector<cb::Entry> opened_fields() { return {{"session_id", cb::b(16, 1)}, {"name", cb::t("notes.txt")}}; }
// The two digests have different fill bytes, and mtime_ms is left to the cases that need it.
std::vector<cb::Entry> update_fields() {
  return {{"session_id", cb::b(16, 1)}, {"version", cb::u(1)},    {"file_id", cb::b(16, 2)},
          {"size", cb::u(10)},          {"blake3", cb::b(32, 3)}, {"base_blake3", cb::b(32, 4)}};
}
std::vector<cb::Entry> result_fields() {
  return {{"session_id", cb::b(16, 1)}, {"version", cb::u(1)}, {"outcome", cb::t("applied")}, {"blake3", cb::b(32, 3)}};
}
std::vector<cb::Entry> error_fields() { return {{"session_id", cb::b(16, 1)}, {"code", cb::t("io")}}; }

// Builds n ids of len bytes each. The fill byte wraps at 256, so with n = 257 the last id equals
// the first; that does not matter, because the limit counts entries and does not look for
// duplicates.
Bytes sessions(std::size_t n, std::size_t len = 16) {
  cbor::Encoder e;
  e.array(n);
  for (std::size_t i = 0; i < n; ++i) e.bytes(Bytes(len, static_cast<std::uint8_t>(i)));
  return cb::map({{"sessions", e.take()}});
}

// A value at its limit must decode and the next one must be refused, with the text of the check
// that caught it. Cases that break two rules fix the order of the checks.
TEST(EditDecode, ChecksInOrder) {
  struct Case {
    const char* name;
    std::uint8_t type;
    Bytes body;
    const char* text;  // nullptr: decodes; "...": a prefix
  };
  const std::string big = "9223372036854775808";
  // In "open size before mime" both size and mime are over their limits, and "edit size" must win;
  // "opened app before name" does the same for app and name. "session id as array" shows that an
  // id sent as a CBOR array of 16 numbers is accepted as well as a byte string. The "cbor: ..."
  // cases compare the prefix alone, so the wording after it is free to change.
  const Case cases[] = {
      {"open", EDIT_OPEN, body(open_fields()), nullptr},
      {"open slash", EDIT_OPEN, body(open_fields(), {{"name", cb::t("notes/a.txt")}}),
       "edit name must be one component"},
      {"open slash and colon", EDIT_OPEN, body(open_fields(), {{"name", cb::t("a:b/c")}}),
       "edit name must be one component"},
      {"open colon", EDIT_OPEN, body(open_fields(), {{"name", cb::t("a:b.txt")}}), "bad character in file name"},
      {"open empty name", EDIT_OPEN, body(open_fields(), {{"name", cb::t("")}}), "bad file name length"},
      {"open size 2^63-1", EDIT_OPEN, body(open_fields(), {{"size", cb::u(0x7FFFFFFFFFFFFFFF)}}), nullptr},
      {"open size 2^63", EDIT_OPEN, body(open_fields(), {{"size", cb::u(0x8000000000000000)}}), "edit size"},
      {"open mime 127", EDIT_OPEN, body(open_fields(), {{"mime", cb::t(std::string(127, 'm'))}}), nullptr},
      {"open mime 128", EDIT_OPEN, body(open_fields(), {{"mime", cb::t(std::string(128, 'm'))}}), "mime too long"},
      {"open mime null", EDIT_OPEN, body(open_fields(), {{"mime", cb::null()}}), nullptr},
      {"open size before mime", EDIT_OPEN,
       body(open_fields(), {{"size", cb::u(UINT64_MAX)}, {"mime", cb::t(std::string(128, 'm'))}}), "edit size"},
      {"session id 15", EDIT_OPEN, body(open_fields(), {{"session_id", cb::b(15, 1)}}), "cbor: ..."},
      {"session id 17", EDIT_CLOSE, body({{"session_id", cb::b(17, 1)}, {"reason", cb::t("stopped")}}), "cbor: ..."},
      {"blake3 31", EDIT_OPEN, body(open_fields(), {{"blake3", cb::b(31, 1)}}), "cbor: ..."},
      {"session id as array", EDIT_OPEN, body(open_fields(), {{"session_id", cb::byte_array(16)}}), nullptr},
      {"opened", EDIT_OPENED, body(opened_fields()), nullptr},
      {"opened app 128", EDIT_OPENED, body(opened_fields(), {{"app", cb::t(std::string(128, 'a'))}}), nullptr},
      {"opened app 129", EDIT_OPENED, body(opened_fields(), {{"app", cb::t(std::string(129, 'a'))}}), "app too long"},
      {"opened name 255", EDIT_OPENED, body(opened_fields(), {{"name", cb::t(std::string(255, 'n'))}}), nullptr},
      {"opened name 256", EDIT_OPENED, body(opened_fields(), {{"name", cb::t(std::string(256, 'n'))}}),
       "name too long"},
      {"opened app before name", EDIT_OPENED,
       body(opened_fields(), {{"app", cb::t(std::string(129, 'a'))}, {"name", cb::t(std::string(256, 'n'))}}),
       "app too long"},
      {"update", EDIT_UPDATE, body(update_fields()), nullptr},
      {"update version 0", EDIT_UPDATE, body(update_fields(), {{"version", cb::u(0)}}), "edit update size/version"},
      {"update size 0", EDIT_UPDATE, body(update_fields(), {{"size", cb::u(0)}}), nullptr},
      {"update size 2^63", EDIT_UPDATE, body(update_fields(), {{"size", cb::u(0x8000000000000000)}}),
       "edit update size/version"},
      {"update negative mtime", EDIT_UPDATE, body(update_fields(), {{"mtime_ms", cb::i(-5)}}), nullptr},
      {"update without base", EDIT_UPDATE, body(update_fields(), {{"base_blake3", {}}}), "cbor: ..."},
      {"result", EDIT_RESULT, body(result_fields()), nullptr},
      {"result without blake3", EDIT_RESULT, body(result_fields(), {{"blake3", {}}}), "cbor: ..."},
      {"result outcome as number", EDIT_RESULT, body(result_fields(), {{"outcome", cb::u(0)}}), "cbor: ..."},
      {"error detail 256", EDIT_ERROR, body(error_fields(), {{"detail", cb::t(std::string(256, 'd'))}}), nullptr},
      {"error detail 257", EDIT_ERROR, body(error_fields(), {{"detail", cb::t(std::string(257, 'd'))}}),
       "detail too long"},
      {"sessions 256", EDIT_SESSIONS, sessions(256), nullptr},
      {"sessions 257", EDIT_SESSIONS, sessions(257), "too many edit sessions"},
      {"sessions of 3 bytes", EDIT_SESSIONS, sessions(2, 3), nullptr},
      {"sessions with a text entry", EDIT_SESSIONS, cb::map({{"sessions", cb::array({cb::b(16, 1), cb::t("x")})}}),
       "cbor: ..."},
  };
  for (const auto& c : cases) {
    // The flag is set in every case, so "missing CBOR flag" cannot hide the refusal a case is
    // about.
    auto r = decode_edit_msg(Frame{c.body, c.type, wire::kFlagCbor});
    expect_decode_outcome(r, c.name, c.text);
  }
}

TEST(EditDecode, WordsAndOwnership) {
  // "merged" is no listed outcome. The message must still decode, so that a peer with a longer
  // word list can be understood.
  auto outcome = decode_edit_msg(Frame{body(result_fields(), {{"outcome", cb::t("merged")}}), EDIT_RESULT, 1});
  ASSERT_TRUE(outcome.is_message());
  EXPECT_EQ(std::get<EditResult>(outcome.message()).outcome, EditOutcome::Unknown);
  auto reason =
      decode_edit_msg(Frame{body({{"session_id", cb::b(16, 1)}, {"reason", cb::t("timeout")}}), EDIT_CLOSE, 1});
  ASSERT_TRUE(reason.is_message());
  EXPECT_EQ(std::get<EditClose>(reason.message()).reason, EditCloseReason::Other);
  // "unknown" is a listed reason and must not fall into Other as "timeout" does above.
  auto known =
      decode_edit_msg(Frame{body({{"session_id", cb::b(16, 1)}, {"reason", cb::t("unknown")}}), EDIT_CLOSE, 1});
  EXPECT_EQ(std::get<EditClose>(known.message()).reason, EditCloseReason::Unknown);
  auto code = decode_edit_msg(Frame{body(error_fields(), {{"code", cb::t("quota")}}), EDIT_ERROR, 1});
  ASSERT_TRUE(code.is_message());
  EXPECT_EQ(std::get<EditError>(code.message()).code, EditErrorCode::Unknown);
  // The original word is not kept: "timeout" was decoded as Other, so it is written back as
  // "other".
  EXPECT_EQ(encode_edit_message(reason.message()).payload,
            cb::map({{"session_id", cb::b(16, 1)}, {"reason", cb::t("other")}}));

  // The body is the valid one from open_fields, so the missing flag is the sole reason for the
  // refusal.
  auto flagless = decode_edit_msg(Frame{body(open_fields()), EDIT_OPEN, 0});
  ASSERT_TRUE(flagless.is_malformed());
  EXPECT_EQ(flagless.error().message(), "missing CBOR flag");
  // 0x8F and 0x97 are the neighbours of the range 0x90-0x96 on either side. The body would be a
  // valid EditOpen, so the type alone makes the result NotMine.
  for (int t : {0x8F, 0x97, 0x98})
    EXPECT_TRUE(decode_edit_msg(Frame{body(open_fields()), static_cast<std::uint8_t>(t), 1}).is_not_mine()) << t;
}

// The bodies below are what python3-cbor2 writes for the same ordered maps.
// The longer records are compared with cbor2 by the test phone.
TEST(EditEncode, GoldenBodies) {
  SessionId sid{};
  sid.fill(0x11);
  struct Case {
    EditMsg msg;
    std::uint8_t type;
    const char* hex;
  };
  // The two EditOpened cases differ in app alone and so cover both map sizes, 2 and 3. The session
  // list holds an id of 3 bytes beside one of 16, which must pass unchanged in both directions.
  const Case cases[] = {
      // {"session_id": h'11' * 16, "name": "a.txt"}: no app, two entries
      {EditOpened{sid, {}, "a.txt"}, EDIT_OPENED,
       "a26a73657373696f6e5f69645011111111111111111111111111111111646e616d6565612e747874"},
      // {"session_id": h'11' * 16, "app": "Word", "name": "a.txt"}: app before name
      {EditOpened{sid, "Word", "a.txt"}, EDIT_OPENED,
       "a36a73657373696f6e5f696450111111111111111111111111111111116361707064576f7264646e616d6565612e747874"},
      // {"session_id": h'11' * 16, "reason": "stopped"}
      {EditClose{sid, EditCloseReason::Stopped}, EDIT_CLOSE,
       "a26a73657373696f6e5f6964501111111111111111111111111111111166726561736f6e6773746f70706564"},
      // {"sessions": [h'11' * 16, h'616263']}
      {EditSessions{{Bytes(16, 0x11), Bytes{'a', 'b', 'c'}}}, EDIT_SESSIONS,
       "a16873657373696f6e7382501111111111111111111111111111111143616263"},
  };
  for (const auto& c : cases) {
    const Frame f = encode_edit_message(c.msg);
    EXPECT_EQ(f.type, c.type);
    EXPECT_EQ(f.flags, wire::kFlagCbor);
    EXPECT_EQ(velkrin::testing::hex(f.payload), c.hex);
    auto back = decode_edit_msg(f);
    // ASSERT ends the test here on a failure, since the next line reads a message that would not
    // be there.
    ASSERT_TRUE(back.is_message());
    EXPECT_EQ(back.message(), c.msg);
  }
  // A negative mtime_ms is a CBOR negative integer (0x20 is -1).
  const Frame update = encode_edit_message(EditUpdate{sid, 2, {}, 10, {}, {}, -1});
  // This works because mtime_ms is the last key written, so its value ends the payload.
  EXPECT_EQ(update.payload.back(), 0x20);
  // A small CBOR map starts with 0xA0 plus its number of entries: 7 with mtime_ms and 6 without,
  // as in the next check. Both the optional key and the count in the header must follow the field.
  EXPECT_EQ(update.payload.front(), 0xA7);
  EXPECT_EQ(encode_edit_message(EditUpdate{sid, 2, {}, 10, {}, {}, {}}).payload.front(), 0xA6);
}

TEST(EditSend, NeedsThePeersBit) {
  int writes = 0;
  // Stands in for the connection: it counts the calls and reports success, so a refusal can come
  // from the capability test alone.
  FrameWriter write = [&](const Frame&) -> std::expected<void, ProtocolError> {
    ++writes;
    return {};
  };
  // The peer announces another capability but not CAP_EDIT, so having some bit set is not enough.
  auto refused = send_edit_message(CAP_OPEN, EditClose{}, write);
  // error() may be read only when the expected holds no value, so the test must stop here if the
  // send went through.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), wire::ErrorCode::VersionUnsupported);
  EXPECT_EQ(refused.error().message(), "peer does not support edit frames; nothing sent");
  EXPECT_EQ(writes, 0);
  // Same message and writer with the right bit: the send succeeds, and the count goes from 0 to 1,
  // one write for one message.
  EXPECT_TRUE(send_edit_message(CAP_EDIT, EditClose{}, write));
  EXPECT_EQ(writes, 1);
}

}  // namespace
}  // namespace velkrin::families
