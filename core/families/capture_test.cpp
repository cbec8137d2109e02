/*
 * Checks the capture codec and its capability gate. Results are tested rule by rule with a body
 * builder whose defaults are valid, the other records for catch-all words and skipped keys, and
 * the encoder against fixed hex bodies that are then decoded again. The last test counts calls to
 * a stand-alone writer to see whether anything was sent. No test depends on another.
 */
#include "core/families/capture.h"

#include <gtest/gtest.h>

#include "core/testing/cbor_build.h"
#include "core/testing/test_util.h"

namespace velkrin::families {
namespace {

namespace cb = velkrin::testing::cb;

// Each argument replaces one field of a valid result, so a case breaks only the rules it means to.
// The page count is passed as encoded bytes, which lets a case supply null; leaving it out omits
// the key.
Bytes result(std::string_view name = "scan.pdf", std::string_view mime = "application/pdf", std::uint64_t size = 1000,
             std::optional<Bytes> pages = std::nullopt) {
  std::vector<cb::Entry> e = {{"req_id", cb::u(4)},
                              {"file_id", cb::b(16, 9)},
                              {"name", cb::t(name)},
                              {"mime", cb::t(mime)},
                              {"size", cb::u(size)}};
  if (pages) e.emplace_back("pages", *pages);
  return cb::map_of(e);
}

TEST(CaptureResultDecode, ChecksInOrder) {
  struct Case {
    const char* name;
    Bytes body;
    const char* text;  // nullptr: decodes
  };
  // The size, mime and page cases sit on both sides of their limits, and null pages count as
  // absent. "CON.jpg" shows that an extension does not rescue a reserved name. The last two cases
  // break two rules each to pin the order: an empty mime wins over pages 0, and a slash in the
  // name wins over a size of 2^40.
  const Case cases[] = {
      {"plain", result(), nullptr},
      {"pages 1", result("a.pdf", "application/pdf", 1, cb::u(1)), nullptr},
      {"pages 200", result("a.pdf", "application/pdf", 1, cb::u(200)), nullptr},
      {"pages null", result("a.pdf", "application/pdf", 1, cb::null()), nullptr},
      {"pages 0", result("a.pdf", "application/pdf", 1, cb::u(0)), "capture pages"},
      {"pages 201", result("a.pdf", "application/pdf", 1, cb::u(201)), "capture pages"},
      {"size 256 MiB", result("a.jpg", "image/jpeg", 268435456), nullptr},
      {"size above", result("a.jpg", "image/jpeg", 268435457), "capture result too large"},
      {"mime empty", result("a.jpg", ""), "capture mime"},
      {"mime 127", result("a.jpg", std::string(127, 'm')), nullptr},
      {"mime 128", result("a.jpg", std::string(128, 'm')), "capture mime"},
      {"two components", result("dir/a.jpg"), "capture name must be one component"},
      {"colon", result("a:b.jpg"), "bad character in file name"},
      {"reserved", result("CON.jpg"), "reserved device name"},
      {"trailing dot", result("a."), "file name ends with a dot or space"},
      {"mime before pages", result("a.jpg", "", 1, cb::u(0)), "capture mime"},
      {"name before size", result("a/b", "image/jpeg", 1ull << 40), "capture name must be one component"},
  };
  for (const auto& c : cases) {
    auto r = decode_capture_msg(Frame{c.body, CAPTURE_RESULT, wire::kFlagCbor});
    if (!c.text) {
      // The error is read only when the result is malformed, since the message is built for other
      // outcomes too.
      EXPECT_TRUE(r.is_message()) << c.name << ": " << (r.is_malformed() ? r.error().debug() : "");
      // The assertions after this block expect a refusal, so a case that should decode must skip
      // them.
      continue;
    }
    ASSERT_TRUE(r.is_malformed()) << c.name;
    EXPECT_EQ(r.error().code(), wire::ErrorCode::MalformedFrame);
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }
}

TEST(CaptureDecode, RecordsAndCatchAlls) {
  auto status =
      decode_capture_msg(Frame{cb::map({{"req_id", cb::u(1)}, {"state", cb::t("shown")}}), CAPTURE_STATUS, 1});
  ASSERT_TRUE(status.is_message());
  EXPECT_EQ(status.message(), (CaptureMsg{CaptureStatus{1, CapturePhoneState::Shown, std::nullopt}}));

  // "charging" is not in the state table. The frame still decodes, but the word is lost: encoding
  // writes "unknown".
  auto odd =
      decode_capture_msg(Frame{cb::map({{"req_id", cb::u(1)}, {"state", cb::t("charging")}}), CAPTURE_STATUS, 1});
  ASSERT_TRUE(odd.is_message());
  EXPECT_EQ(std::get<CaptureStatus>(odd.message()).state, CapturePhoneState::Unknown);
  EXPECT_EQ(encode_capture_message(odd.message()).payload,
            cb::map({{"req_id", cb::u(1)}, {"state", cb::t("unknown")}}));

  // The kind is required even though the record has Photo as its initial value; a missing key is
  // refused and not filled in.
  EXPECT_TRUE(decode_capture_msg(Frame{cb::map({{"req_id", cb::u(1)}}), CAPTURE_REQUEST, 1}).is_malformed());
  auto req = decode_capture_msg(Frame{cb::map({{"req_id", cb::u(1)}, {"kind", cb::t("scan")}}), CAPTURE_REQUEST, 1});
  ASSERT_TRUE(req.is_message());
  EXPECT_EQ(req.message(), (CaptureMsg{CaptureRequest{1, CaptureKind::Scan, std::nullopt}}));
  EXPECT_EQ(encode_capture_message(req.message()).payload, cb::map({{"req_id", cb::u(1)}, {"kind", cb::t("scan")}}));

  // Unfamiliar keys stand on both sides of req_id, one holding nested containers. The decoder must
  // skip each value whole to stay in step with the map.
  auto cancel = decode_capture_msg(Frame{
      cb::map({{"why", cb::map({{"a", cb::array({})}})}, {"req_id", cb::u(3)}, {"z", cb::null()}}), CAPTURE_CANCEL, 1});
  ASSERT_TRUE(cancel.is_message());
  EXPECT_EQ(cancel.message(), (CaptureMsg{CaptureCancel{3}}));

  // The body is a valid result, so the missing flag is the only possible cause of the refusal.
  auto flagless = decode_capture_msg(Frame{result(), CAPTURE_RESULT, 0});
  ASSERT_TRUE(flagless.is_malformed());
  EXPECT_EQ(flagless.error().message(), "missing CBOR flag");
}

// The bodies below are what python3-cbor2 writes for the same ordered maps.
TEST(CaptureEncode, GoldenBodies) {
  // Sixteen different bytes, 0 to 15, so that a reordered or shortened id would show in the hex.
  FileId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i);
  struct Case {
    CaptureMsg msg;
    std::uint8_t type;
    const char* hex;
  };
  // The integers cover several CBOR widths, each in its shortest form: 3 fits in the single byte
  // 03, 300 is 19 012c, 70000 is 1a 00011170, and 2^64 - 1 needs 1b and eight bytes. Changing key
  // order or integer width breaks these strings even where the body would still decode.
  const Case cases[] = {
      // {"req_id": 300, "kind": "photo"}: no format, two entries
      {CaptureRequest{300, CaptureKind::Photo, {}}, CAPTURE_REQUEST, "a2667265715f696419012c646b696e646570686f746f"},
      // {"req_id": 300, "kind": "scan", "format": "pdf"}
      {CaptureRequest{300, CaptureKind::Scan, CaptureFormat::Pdf}, CAPTURE_REQUEST,
       "a3667265715f696419012c646b696e64647363616e66666f726d617463706466"},
      // {"req_id": 2, "file_id": h'00..0f', "name": "a.jpg", "mime": "image/jpeg", "size": 70000, "pages": 3}
      {CaptureResult{2, id, "a.jpg", "image/jpeg", 70000, 3}, CAPTURE_RESULT,
       "a6667265715f6964026766696c655f696450000102030405060708090a0b0c0d0e0f646e616d6565612e6a7067646d696d656a"
       "696d6167652f6a7065676473697a651a0001117065706167657303"},
      // {"req_id": 2^64 - 1}
      {CaptureCancel{UINT64_MAX}, CAPTURE_CANCEL, "a1667265715f69641bffffffffffffffff"},
  };
  for (const auto& c : cases) {
    const Frame f = encode_capture_message(c.msg);
    EXPECT_EQ(f.type, c.type);
    EXPECT_EQ(f.flags, wire::kFlagCbor);
    EXPECT_EQ(velkrin::testing::hex(f.payload), c.hex);
    // The golden records also have to satisfy the decoder's checks, so new cases need a valid
    // name, mime, size and page count.
    auto back = decode_capture_msg(f);
    ASSERT_TRUE(back.is_message());
    EXPECT_EQ(back.message(), c.msg);
  }
}

TEST(CaptureSend, NeedsThePeersBit) {
  int writes = 0;
  // The return type is spelled out because an empty braced return gives the lambda nothing to
  // deduce from.
  FrameWriter write = [&](const Frame&) -> std::expected<void, ProtocolError> {
    ++writes;
    return {};
  };
  auto refused = send_capture_message(CAP_PRINT, CaptureCancel{1}, write);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), wire::ErrorCode::VersionUnsupported);
  EXPECT_EQ(refused.error().message(), "peer does not support capture frames; nothing sent");
  // The error alone would not prove that nothing was sent; the untouched counter does.
  EXPECT_EQ(writes, 0);
  EXPECT_TRUE(send_capture_message(CAP_CAPTURE, CaptureCancel{1}, write));
  EXPECT_EQ(writes, 1);
}

}  // namespace
}  // namespace velkrin::families
