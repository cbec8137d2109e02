/*
 * Checks type routing, the CBOR rules family bodies share, and the common checks and writers. The
 * body rules are exercised through the capture, clip and print decoders rather than on the readers
 * alone, so a family that strays from them fails here. Bodies come from the cb builders, or from
 * hex where the exact encoding is the point. Tables of cases drive the larger tests, and each case
 * carries a name or field that is printed on failure.
 */
#include "core/families/family.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/families/capture.h"
#include "core/families/clip.h"
#include "core/families/print.h"
#include "core/families/remote.h"
#include "core/session/hello.h"
#include "core/testing/cbor_build.h"
#include "core/testing/test_util.h"

namespace velkrin::families {
namespace {

namespace cb = velkrin::testing::cb;
using velkrin::testing::unhex;

// The bits are defined in two places; changing one side of a pair alone stops the build.
static_assert(CAP_CLIP == session::caps::kClipPull);
static_assert(CAP_BATCH == session::caps::kBatch);
static_assert(CAP_INLINE == session::caps::kInlineClip);
static_assert(CAP_EDIT == session::caps::kEdit);
static_assert(CAP_BROWSE == session::caps::kBrowse);
static_assert(CAP_BACKUP == session::caps::kPhotoBackup);
static_assert(CAP_CAPTURE == session::caps::kCapture);
static_assert(CAP_PRINT == session::caps::kPrint);
static_assert(CAP_REMOTE == session::caps::kRemoteControl);
static_assert(CAP_OPEN == session::caps::kOpenOnPc);

TEST(Routing, EveryTypeByte) {
  // The ranges written out one by one, so that the masks of the router are
  // checked against something other than themselves.
  struct Range {
    int first, last;
    ExtensionFamily family;
  };
  // Together the ranges cover 0x00 to 0xFF without gap or overlap. That matters because a type
  // found in no range would skip the routing check below without failing.
  const Range ranges[] = {
      {0x00, 0x7F, ExtensionFamily::NotExtension}, {0x80, 0x8F, ExtensionFamily::Clip},
      {0x90, 0x96, ExtensionFamily::Edit},         {0x97, 0x97, ExtensionFamily::Clip},
      {0x98, 0x9F, ExtensionFamily::Browse},       {0xA0, 0xAF, ExtensionFamily::Links},
      {0xB0, 0xB3, ExtensionFamily::MediaStream},  {0xB4, 0xB7, ExtensionFamily::Clip},
      {0xB8, 0xBF, ExtensionFamily::Remote},       {0xC0, 0xC3, ExtensionFamily::Backup},
      {0xC4, 0xC7, ExtensionFamily::Capture},      {0xC8, 0xCB, ExtensionFamily::Print},
      {0xCC, 0xCD, ExtensionFamily::Open},         {0xCE, 0xCF, ExtensionFamily::Clip},
      {0xD0, 0xD7, ExtensionFamily::Update},       {0xD8, 0xFF, ExtensionFamily::Clip},
  };
  // This is not simply the Clip fallback: 0xBF routes to Remote and 0xD4-0xD7 to Update, yet none
  // of them is claimed.
  const std::pair<int, int> unclaimed[] = {{0x00, 0x7F}, {0x83, 0x8F}, {0x97, 0x97}, {0xB4, 0xB7},
                                           {0xBF, 0xBF}, {0xCE, 0xCF}, {0xD4, 0xFF}};
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int t = 0; t < 256; ++t) {
    const auto type = static_cast<std::uint8_t>(t);
    for (const auto& r : ranges) {
      if (t >= r.first && t <= r.last) {
        EXPECT_EQ(route_extension(type), r.family) << t;
      }
    }
    bool claimed = true;
    for (const auto& [a, b] : unclaimed)
      if (t >= a && t <= b) claimed = false;
    EXPECT_EQ(is_claimed(type), claimed) << t;
  }
}

// The body is well-formed and the CBOR flag is set, so only the type byte can decide the outcome.
// 0xC3 and 0xC8 are the neighbours on either side of the capture range, while 0xBF lies inside the
// Remote range but is not accepted there.
TEST(Routing, UnclaimedTypesAreNotMineForTheirDecoders) {
  const Bytes body = cb::map({{"req_id", cb::u(1)}});
  EXPECT_TRUE(decode_remote_msg(Frame{body, 0xBF, 1}).is_not_mine());
  EXPECT_TRUE(decode_capture_msg(Frame{body, 0xC8, 1}).is_not_mine());
  EXPECT_TRUE(decode_capture_msg(Frame{body, 0xC3, 1}).is_not_mine());
}

// A nest of single-element arrays, depth levels deep.
Bytes nested(std::size_t depth) {
  // 0x81 is the header of a one-element array and 0x00 the integer innermost, so nested(2) is 81
  // 81 00.
  Bytes out(depth, 0x81);
  out.push_back(0x00);
  return out;
}

// The req_id alone would make a good body, so a failure comes from the added entry.
Bytes with_key(std::string_view key, Bytes value) { return cb::map({{"req_id", cb::u(7)}, {std::string(key), value}}); }

// Every row is decoded as a CaptureCancel, whose one required field here is req_id. A good row
// must give 7, whatever encoding it uses; a bad one must be malformed with the "cbor: " prefix.
TEST(CommonCborRules, BodiesThatDecodeAndBodiesThatDoNot) {
  struct Case {
    const char* name;
    Bytes body;
    bool ok;
  };
  Bytes many_maps;
  {
    cbor::Encoder e;
    e.array(1000);
    // Each map takes 1 + 2 + 2 + 100 = 105 bytes, so with its 3-byte array header the skipped
    // value is 105003 bytes long.
    for (int i = 0; i < 1000; ++i) e.map(1).key("k").bytes(Bytes(100, 1));
    many_maps = e.take();
  }
  // The body map counts as one nesting level, so 255 arrays inside it reach the limit of 256 and
  // 256 arrays pass it. In the row that is not well-formed, 0x62 announces two bytes of text but
  // only one follows. The bignum is a tagged byte string 00 07, which still reads as 7 despite its
  // leading zero.
  const Case cases[] = {
      {"plain", cb::map({{"req_id", cb::u(7)}}), true},
      {"extra key with a large nested value", with_key("x", many_maps), true},
      {"extra key of 4096 bytes", with_key(std::string(4096, 'k'), cb::u(1)), true},
      {"extra key of 4097 bytes", with_key(std::string(4097, 'k'), cb::u(1)), false},
      {"skipped value nested 255 deep (256 with the body)", with_key("x", nested(255)), true},
      {"skipped value nested 256 deep", with_key("x", nested(256)), false},
      {"skipped value that is not well-formed", with_key("x", {0x62, 'a'}), false},
      {"same key twice", cb::map({{"req_id", cb::u(7)}, {"req_id", cb::u(7)}}), false},
      {"missing field", cb::map({{"x", cb::u(7)}}), false},
      {"indefinite map", unhex("bf667265715f696407ff"), true},
      {"byte-string key", unhex("a1467265715f696407"), true},
      {"indefinite key", unhex("a17f667265715f6964ff07"), false},
      {"integer key", unhex("a20107667265715f696407"), false},
      {"tags before the map, key and value", unhex("d9d9f7a1c6667265715f6964c707"), true},
      {"bignum value", unhex("a1667265715f6964c2420007"), true},
      {"negative", cb::map({{"req_id", cb::i(-1)}}), false},
      {"float", unhex("a1667265715f6964f93c00"), false},
      {"text for a number", cb::map({{"req_id", cb::t("7")}}), false},
      {"an array, not a map", cb::array({cb::u(7)}), false},
      {"trailing bytes are not read", unhex("a1667265715f696407ffff"), true},
      {"empty payload", {}, false},
  };
  for (const auto& c : cases) {
    auto r = decode_capture_msg(Frame{c.body, CAPTURE_CANCEL, wire::kFlagCbor});
    if (c.ok) {
      // The streamed error() runs only when the assertion fails; on a decoded message its std::get
      // would throw. A failed ASSERT also leaves the test, which protects the std::get on the next
      // line.
      ASSERT_TRUE(r.is_message()) << c.name << ": " << r.error().debug();
      EXPECT_EQ(std::get<CaptureCancel>(r.message()).req_id, 7u) << c.name;
    } else {
      ASSERT_TRUE(r.is_malformed()) << c.name;
      EXPECT_EQ(r.error().code(), wire::ErrorCode::MalformedFrame) << c.name;
      // Only the prefix is compared, since the description after it differs from row to row.
      EXPECT_TRUE(r.error().message().starts_with("cbor: ")) << c.name << ": " << r.error().message();
    }
  }
  // A large req_id survives exactly.
  auto big = decode_capture_msg(Frame{cb::map({{"req_id", cb::u(UINT64_MAX)}}), CAPTURE_CANCEL, 1});
  // 2^64 - 1 fits neither a signed 64-bit integer nor a double exactly, so a detour through either
  // would show here.
  EXPECT_EQ(std::get<CaptureCancel>(big.message()).req_id, UINT64_MAX);
}

TEST(CommonCborRules, MissingFlagIsJudgedBeforeThePayload) {
  // Not CBOR at all: the flag test must come first.
  for (std::uint8_t type : {CAPTURE_REQUEST, CAPTURE_STATUS, CAPTURE_RESULT, CAPTURE_CANCEL}) {
    auto r = decode_capture_msg(Frame{Bytes{0xFF, 0xFF}, type, 0});
    ASSERT_TRUE(r.is_malformed());
    // The text has no "cbor: " prefix, which shows that the refusal came from the flag test and
    // not from decoding the two bytes.
    EXPECT_EQ(r.error().message(), "missing CBOR flag");
    EXPECT_EQ(r.error().code(), wire::ErrorCode::MalformedFrame);
  }
}

TEST(CommonCborRules, NullAndUndefinedMeanAbsent) {
  // Serves both as the reference body and as the exact bytes expected when the other two are
  // encoded again.
  const Bytes absent = cb::map({{"req_id", cb::u(1)}, {"state", cb::t("shown")}});
  const Bytes null = cb::map({{"req_id", cb::u(1)}, {"state", cb::t("shown")}, {"detail", cb::null()}});
  const Bytes undefined = cb::map({{"req_id", cb::u(1)}, {"state", cb::t("shown")}, {"detail", cb::undefined()}});
  const auto expect = decode_capture_msg(Frame{absent, CAPTURE_STATUS, 1});
  ASSERT_TRUE(expect.is_message());
  for (const Bytes& b : {null, undefined}) {
    auto r = decode_capture_msg(Frame{b, CAPTURE_STATUS, 1});
    ASSERT_TRUE(r.is_message());
    EXPECT_EQ(r.message(), expect.message());
    // Encoding must leave the field out, not write the null or undefined back. The byte comparison
    // also fixes the order req_id, then state.
    EXPECT_EQ(encode_capture_message(r.message()).payload, absent);
  }
  // A required field given as null is a wrong type.
  auto r = decode_capture_msg(Frame{cb::map({{"req_id", cb::null()}}), CAPTURE_CANCEL, 1});
  EXPECT_TRUE(r.is_malformed());
}

TEST(CommonCborRules, WordsAreReadLikeKeys) {
  // The word is passed as ready CBOR, so a case can put a value of any type in its place.
  auto code = [](Bytes word) {
    return decode_clip_msg(Frame{cb::map({{"req_id", cb::u(1)}, {"code", word}}), CLIP_ERROR, 1});
  };
  auto as_code = [](const FamilyDecode<ClipMsg>& r) { return std::get<ClipError>(r.message()).code; };
  EXPECT_EQ(as_code(code(cb::t("busy"))), ClipCode::Busy);
  EXPECT_EQ(as_code(code(cb::b(as_bytes("busy")))), ClipCode::Busy);
  // Words are compared by exact case. An unlisted word is not an error for this field but becomes
  // Unknown, so the failures below are about form or length, not spelling.
  EXPECT_EQ(as_code(code(cb::t("Busy"))), ClipCode::Unknown);
  EXPECT_EQ(as_code(code(cb::t(std::string(4096, 'w')))), ClipCode::Unknown);
  // One byte over the limit fails while the word is being read, before it could be matched and
  // turned into Unknown.
  EXPECT_TRUE(code(cb::t(std::string(4097, 'w'))).is_malformed());
  EXPECT_TRUE(code(unhex("7f6462757379ff")).is_malformed());  // indefinite text
  EXPECT_TRUE(code(cb::u(3)).is_malformed());
  EXPECT_TRUE(code(cb::null()).is_malformed());
}

// Print and capture take their words as text only: a byte string is refused
// as any other wrong type is, in every enumerated field of both families.
TEST(CommonCborRules, PrintAndCaptureWordsAreTextOnly) {
  // Builds a complete print job with word placed in the option named by key. The other fields stay
  // valid, so a refusal can only concern that option.
  auto job = [](std::string_view key, const Bytes& word) {
    std::vector<cb::Entry> o = {{"printer", cb::t("P")},
                                {"copies", cb::u(1)},
                                {"color", cb::boolean(false)},
                                {"duplex", key == "duplex" ? word : cb::t("long_edge")},
                                {"orientation", key == "orientation" ? word : cb::t("portrait")}};
    return cb::map({{"job_id", cb::u(1)},
                    {"file_id", cb::b(16, 7)},
                    {"name", cb::t("a.pdf")},
                    {"mime", cb::t("application/pdf")},
                    {"size", cb::u(1)},
                    {"options", cb::map_of(o)}});
  };
  struct Case {
    const char* field;
    std::uint8_t type;
    // Two rows capture job and the others capture nothing, so each lambda has its own type;
    // std::function lets them share a column.
    std::function<Bytes(const Bytes&)> body;
    const char* word;
    const char* nesting;  // the fields around the word in the refusal
  };
  const Case cases[] = {
      {"list error", PRINTER_LIST,
       [](const Bytes& w) { return cb::map({{"req_id", cb::u(1)}, {"printers", cb::array({})}, {"error", w}}); },
       "denied", "field \"error\": "},
      {"job state", PRINT_STATUS, [](const Bytes& w) { return cb::map({{"job_id", cb::u(1)}, {"state", w}}); },
       "printing", "field \"state\": "},
      {"duplex", PRINT_JOB, [&](const Bytes& w) { return job("duplex", w); }, "short_edge",
       "field \"options\": field \"duplex\": "},
      {"orientation", PRINT_JOB, [&](const Bytes& w) { return job("orientation", w); }, "landscape",
       "field \"options\": field \"orientation\": "},
      {"capture kind", CAPTURE_REQUEST, [](const Bytes& w) { return cb::map({{"req_id", cb::u(1)}, {"kind", w}}); },
       "scan", "field \"kind\": "},
      {"capture format", CAPTURE_REQUEST,
       [](const Bytes& w) { return cb::map({{"req_id", cb::u(1)}, {"kind", cb::t("photo")}, {"format", w}}); },
       "pdf", "field \"format\": "},
      {"phone state", CAPTURE_STATUS, [](const Bytes& w) { return cb::map({{"req_id", cb::u(1)}, {"state", w}}); },
       "busy", "field \"state\": "},
  };
  for (const auto& c : cases) {
    // Gives whether the body decoded, and the refusal text. The text stays empty for a frame that
    // is not mine, so such a result cannot pass for the expected refusal.
    auto decode = [&](const Bytes& word) -> std::pair<bool, std::string> {
      // Generic because the capture and print decoders return different FamilyDecode types.
      auto outcome = [](const auto& r) {
        return std::pair(r.is_message(), std::string(r.is_malformed() ? r.error().message() : ""));
      };
      const Frame f{c.body(word), c.type, wire::kFlagCbor};
      // Relies on the capture types being consecutive; the remaining types in the table go to the
      // print decoder.
      if (c.type >= CAPTURE_REQUEST && c.type <= CAPTURE_CANCEL) return outcome(decode_capture_msg(f));
      return outcome(decode_print_msg(f));
    };
    // The same word must pass as text first, which proves that the byte string below is refused
    // for its kind and not for its spelling.
    EXPECT_TRUE(decode(cb::t(c.word)).first) << c.field << ": " << decode(cb::t(c.word)).second;
    // The path runs from the outer field to the inner one. For duplex the full text starts with
    // cbor: field "options": field "duplex": invalid type:
    const std::string prefix = std::string("cbor: ") + c.nesting + "invalid type: ";
    EXPECT_EQ(decode(cb::u(1)).second, prefix + "unsigned integer, expected a word") << c.field;
    EXPECT_EQ(decode(cb::b(as_bytes(c.word))).second, prefix + "byte string, expected a word") << c.field;
  }
}

TEST(SharedChecks, MimeLengthAndPeerCaps) {
  EXPECT_TRUE(check_mime_length(std::string(127, 'm')));
  auto r = check_mime_length(std::string(128, 'm'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), wire::ErrorCode::MalformedFrame);
  EXPECT_EQ(r.error().message(), "mime too long");

  EXPECT_TRUE(require_peer_cap(CAP_PRINT | CAP_CAPTURE, CAP_PRINT, kNoPrintFrames));
  // The peer has another family's bit, so this also shows that a non-zero peer_caps is not enough.
  auto refused = require_peer_cap(CAP_CAPTURE, CAP_PRINT, kNoPrintFrames);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), wire::ErrorCode::VersionUnsupported);
  EXPECT_EQ(refused.error().message(), "peer does not support print frames; nothing sent");
}

TEST(SharedWriters, TextListAndBigEndian) {
  cbor::Encoder e;
  const std::vector<std::string> texts = {"A4", "", "Letter"};
  encode_text_list(e, texts);
  // 83 opens an array of three, then come 62 with "A4", 60 for the empty text and 66 with
  // "Letter". The empty text keeps its place in the list.
  EXPECT_EQ(e.data(), unhex("8362413460664c6574746572"));
  cbor::Encoder empty;
  encode_text_list(empty, {});
  // An empty list is still written, as the array header 80.
  EXPECT_EQ(empty.data(), unhex("80"));

  Bytes b;
  // Both bytes have their top bit set, so a mistake with signed bytes would show when the value is
  // read back.
  put_be16(b, 0xFFF6);
  put_be64(b, 0x0102030405060708);
  EXPECT_EQ(b, unhex("fff60102030405060708"));
  EXPECT_EQ(get_be16(b.data()), 0xFFF6);
  // The offset skips the two bytes of the first value. The eight bytes all differ, so any swap in
  // their order changes the result.
  EXPECT_EQ(get_be64(b.data() + 2), 0x0102030405060708u);
}

}  // namespace
}  // namespace velkrin::families
