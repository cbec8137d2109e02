/*
 * Tests the decoding, encoding and sending of print messages, mostly by building CBOR bodies by
 * hand and passing them through decode_print_msg. The job and printer helpers start from a valid
 * body and change single entries, so that a row can isolate one fault, or combine two to show
 * which check comes first. Expected error texts tell the checks apart. The later tests compare
 * encoded bytes and count what reaches the frame writer.
 */
#include "core/families/print.h"
#include "core/families/decode_outcome_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/testing/cbor_build.h"
#include "core/testing/test_util.h"

namespace velkrin::families {
namespace {

namespace cb = velkrin::testing::cb;
using velkrin::testing::unhex;

std::vector<cb::Entry> options_entries() {
  return {{"printer", cb::t("Office")},
          {"copies", cb::u(1)},
          {"color", cb::boolean(false)},
          {"duplex", cb::t("one_sided")},
          {"orientation", cb::t("auto")}};
}

// A job body with one entry of the job or of its options replaced or added.
Bytes job(std::vector<cb::Entry> job_changes = {}, std::vector<cb::Entry> option_changes = {}) {
  // A known key keeps its place and gets a new value; a new key goes at the end. The order matters
  // where a test compares whole encoded bodies.
  auto apply = [](std::vector<cb::Entry> base, const std::vector<cb::Entry>& changes) {
    for (const auto& [k, v] : changes) {
      auto it = std::find_if(base.begin(), base.end(), [&](const cb::Entry& e) { return e.first == k; });
      if (it != base.end())
        it->second = v;
      else
        base.emplace_back(k, v);
    }
    return base;
  };
  // The options entry holds an already encoded map, so option_changes must be applied while it is
  // built. A job change named "options" then replaces that map as a whole.
  std::vector<cb::Entry> j = {
      {"job_id", cb::u(42)},         {"file_id", cb::b(16, 7)},
      {"name", cb::t("report.pdf")}, {"mime", cb::t("application/pdf")},
      {"size", cb::u(1000)},         {"options", cb::map_of(apply(options_entries(), option_changes))}};
  return cb::map_of(apply(j, job_changes));
}

FamilyDecode<PrintMsg> decode_print(std::uint8_t type, Bytes body, std::uint8_t flags = wire::kFlagCbor) {
  return decode_print_msg(Frame{std::move(body), type, flags});
}

TEST(PrintJobDecode, ChecksInOrder) {
  struct Case {
    const char* name;
    Bytes body;
    const char* text;  // nullptr: decodes; "cbor: ..." any decoding failure
  };
  // Limits are tested on both sides: copies 99 and 100, size 268435456 and 268435457. Copies 65536
  // fails differently from 100, since it doesn't fit the 16-bit field and is refused in decoding,
  // before the range check. Rows with two faults expect the error of the earlier check, which
  // fixes mime before copies, name before size, and copies, pages, paper in that order.
  const Case cases[] = {
      {"plain", job(), nullptr},
      {"mime 127", job({{"mime", cb::t(std::string(127, 'm'))}}), nullptr},
      {"mime empty", job({{"mime", cb::t("")}}), "print mime"},
      {"mime 128", job({{"mime", cb::t(std::string(128, 'm'))}}), "print mime"},
      {"two components", job({{"name", cb::t("docs/a.pdf")}}), "print name must be one component"},
      {"colon", job({{"name", cb::t("a:b.pdf")}}), "bad character in file name"},
      {"dot dot", job({{"name", cb::t("..")}}), "dot path component"},
      {"absolute", job({{"name", cb::t("/a.pdf")}}), "absolute path"},
      {"size 256 MiB", job({{"size", cb::u(268435456)}}), nullptr},
      {"size above", job({{"size", cb::u(268435457)}}), "print file too large"},
      {"empty printer", job({}, {{"printer", cb::t("")}}), "print printer"},
      {"printer with tab", job({}, {{"printer", cb::t("a\tb")}}), "print printer"},
      {"copies 0", job({}, {{"copies", cb::u(0)}}), "print copies"},
      {"copies 1", job({}, {{"copies", cb::u(1)}}), nullptr},
      {"copies 99", job({}, {{"copies", cb::u(99)}}), nullptr},
      {"copies 100", job({}, {{"copies", cb::u(100)}}), "print copies"},
      {"copies 65536", job({}, {{"copies", cb::u(65536)}}), "cbor: ..."},
      {"copies 70000", job({}, {{"copies", cb::u(70000)}}), "cbor: ..."},
      {"pages", job({}, {{"pages", cb::t("3-,1")}}), nullptr},
      {"pages null", job({}, {{"pages", cb::null()}}), nullptr},
      {"bad pages", job({}, {{"pages", cb::t("0-2")}}), "page range"},
      {"paper", job({}, {{"paper", cb::t("A4")}}), nullptr},
      {"empty paper", job({}, {{"paper", cb::t("")}}), "print paper"},
      {"duplex catch-all", job({}, {{"duplex", cb::t("booklet")}}), nullptr},
      {"duplex as number", job({}, {{"duplex", cb::u(1)}}), "cbor: ..."},
      {"no orientation",
       cb::map({{"job_id", cb::u(1)},
                {"file_id", cb::b(16, 7)},
                {"name", cb::t("a")},
                {"mime", cb::t("a/b")},
                {"size", cb::u(1)},
                {"options", cb::map({{"printer", cb::t("P")},
                                     {"copies", cb::u(1)},
                                     {"color", cb::boolean(true)},
                                     {"duplex", cb::t("long_edge")}})}}),
       "cbor: ..."},
      {"file id 15", job({{"file_id", cb::b(15, 7)}}), "cbor: ..."},
      {"file id as array", job({{"file_id", cb::byte_array(16, 7)}}), nullptr},
      // First failing check wins.
      {"mime and copies", job({{"mime", cb::t("")}}, {{"copies", cb::u(0)}}), "print mime"},
      {"name before size", job({{"name", cb::t("a/b")}, {"size", cb::u(1ull << 40)}}),
       "print name must be one component"},
      {"copies before pages", job({}, {{"copies", cb::u(0)}, {"pages", cb::t("x")}}), "print copies"},
      {"pages before paper", job({}, {{"pages", cb::t("x")}, {"paper", cb::t("")}}), "page range"},
  };
  for (const auto& c : cases) {
    expect_decode_outcome(decode_print(PRINT_JOB, c.body), c.name, c.text);
  }
}

TEST(PrintJobDecode, KeepsThePageTextAndEncodesTheCatchAll) {
  // pages is appended after orientation here, so the input order differs from the order the
  // encoder must write.
  auto r = decode_print(PRINT_JOB, job({}, {{"pages", cb::t(" 3 - , 1 ")}, {"duplex", cb::t("booklet")}}));
  ASSERT_TRUE(r.is_message());
  const auto& j = std::get<PrintJob>(r.message());
  // The text stays as sent, spaces included, although parsing it would give page 1 and then 3 to
  // the end.
  EXPECT_EQ(j.options.pages, " 3 - , 1 ");
  EXPECT_EQ(j.options.duplex, Duplex::Unknown);
  // Written back in the encoder's order, the catch-all as "unknown".
  const Bytes options = cb::map({{"printer", cb::t("Office")},
                                 {"copies", cb::u(1)},
                                 {"pages", cb::t(" 3 - , 1 ")},
                                 {"color", cb::boolean(false)},
                                 {"duplex", cb::t("unknown")},
                                 {"orientation", cb::t("auto")}});
  // Equal bytes require pages third, between copies and color, as well as "unknown" in place of
  // "booklet"; comparing decoded structs would miss the order.
  EXPECT_EQ(encode_print_message(r.message()).payload, job({{"options", options}}));
}

Bytes printer(std::string_view name, std::vector<cb::Entry> extra = {}) {
  std::vector<cb::Entry> e = {{"name", cb::t(name)}};
  for (auto& x : extra) e.push_back(std::move(x));
  return cb::map_of(e);
}

Bytes printer_list(const std::vector<Bytes>& printers) {
  cbor::Encoder e;
  // The array header states the count, and each printer is then copied in as finished CBOR, so
  // every element of printers must be exactly one encoded item.
  e.array(printers.size());
  for (const auto& p : printers) e.raw(p);
  return cb::map({{"req_id", cb::u(3)}, {"printers", e.take()}});
}

TEST(PrinterListDecode, Limits) {
  const Bytes papers64 = [] {
    cbor::Encoder e;
    e.array(64);
    for (int i = 0; i < 64; ++i) e.text("A" + std::to_string(i));
    return e.take();
  }();
  // One name 65 times: the limit counts entries, and repeated names don't shrink the list below
  // it.
  const Bytes papers65 = [] {
    cbor::Encoder e;
    e.array(65);
    for (int i = 0; i < 65; ++i) e.text("A");
    return e.take();
  }();
  struct Case {
    const char* name;
    Bytes body;
    const char* text;
  };
  // Null is accepted for status but not for default or papers, which may be absent yet must have
  // their own type when present. A printer's name is checked before its papers, and both before
  // the next printer is looked at, as the rows with two faults show.
  const Case cases[] = {
      {"64 printers", printer_list(std::vector<Bytes>(64, printer("P"))), nullptr},
      {"65 printers, the first unnamed",
       [] {
         // Two faults at once, too many printers and an empty name: the expected text shows that
         // the count is checked before any name.
         std::vector<Bytes> ps(65, printer("P"));
         ps[0] = printer("");
         return printer_list(ps);
       }(),
       "too many printers"},
      {"empty name", printer_list({printer("ok"), printer("")}), "print printer name"},
      {"name 257", printer_list({printer(std::string(257, 'n'))}), "print printer name"},
      {"64 papers", printer_list({printer("P", {{"papers", papers64}})}), nullptr},
      {"65 papers", printer_list({printer("P", {{"papers", papers65}})}), "too many papers"},
      {"bad name before bad papers", printer_list({printer("", {{"papers", papers65}})}), "print printer name"},
      {"papers before the next printer", printer_list({printer("P", {{"papers", papers65}}), printer("")}),
       "too many papers"},
      {"paper with newline", printer_list({printer("P", {{"papers", cb::array({cb::t("A4"), cb::t("x\ny")})}})}),
       "print paper"},
      {"default null", printer_list({printer("P", {{"default", cb::null()}})}), "cbor: ..."},
      {"papers null", printer_list({printer("P", {{"papers", cb::null()}})}), "cbor: ..."},
      {"status null", printer_list({printer("P", {{"status", cb::null()}})}), nullptr},
      {"no printers key", cb::map({{"req_id", cb::u(3)}}), "cbor: ..."},
      {"empty with error",
       cb::map({{"req_id", cb::u(3)}, {"printers", cb::array({})}, {"error", cb::t("unavailable")}}), nullptr},
  };
  for (const auto& c : cases) {
    expect_decode_outcome(decode_print(PRINTER_LIST, c.body), c.name, c.text);
  }
}

TEST(PrinterListDecode, DefaultsAndStatusCut) {
  // 255 + 2 + 43 bytes: "é" takes bytes 256 and 257, so a cut at exactly 256 would leave half of
  // it.
  const std::string status = std::string(255, 's') + "\xc3\xa9" + std::string(43, 't');  // 300 bytes
  auto r = decode_print(PRINTER_LIST, printer_list({printer("P", {{"status", cb::t(status)}})}));
  ASSERT_TRUE(r.is_message());
  const auto& p = std::get<PrinterList>(r.message()).printers.at(0);
  // The printer was sent with name and status only, so the values below are the defaults for
  // absent keys.
  EXPECT_FALSE(p.is_default);
  EXPECT_FALSE(p.color);
  EXPECT_FALSE(p.duplex);
  EXPECT_TRUE(p.papers.empty());
  EXPECT_EQ(p.status, std::string(255, 's'));  // "é" straddles byte 256 and goes whole
}

TEST(PrintStatusDecode, CatchAllAndDetail) {
  // A number under reason makes the whole message malformed, although an unknown state word and an
  // overlong detail don't, as the next body shows.
  auto r = decode_print(PRINT_STATUS, cb::map({{"job_id", cb::u(5)},
                                               {"state", cb::t("paused")},
                                               {"detail", cb::t(std::string(300, 'd'))},
                                               {"reason", cb::u(1)}}));
  // "reason" must be a text when present.
  EXPECT_TRUE(r.is_malformed());
  r = decode_print(PRINT_STATUS, cb::map({{"job_id", cb::u(5)},
                                          {"state", cb::t("paused")},
                                          {"detail", cb::t(std::string(300, 'd'))},
                                          {"pages_total", cb::u(UINT32_MAX)}}));
  ASSERT_TRUE(r.is_message());
  const auto& s = std::get<PrintStatus>(r.message());
  EXPECT_EQ(s.state, PrintJobState::Unknown);
  // 300 one-byte characters are cut to 256 rather than refused, unlike a printer name of 257
  // bytes.
  EXPECT_EQ(s.detail->size(), 256u);
  EXPECT_EQ(s.pages_total, UINT32_MAX);
  // 1ull << 32 is 4,294,967,296, one more than the UINT32_MAX that pages_total took above; the
  // value must fail and not wrap to 0.
  EXPECT_TRUE(decode_print(PRINT_STATUS,
                           cb::map({{"job_id", cb::u(5)}, {"state", cb::t("done")}, {"pages_done", cb::u(1ull << 32)}}))
                  .is_malformed());
}

TEST(PrintDecode, TypesAndFlag) {
  // An empty body isn't valid CBOR, yet the result is not malformed: the type is looked at before
  // the body.
  EXPECT_TRUE(decode_print(0xCC, {}).is_not_mine());
  EXPECT_TRUE(decode_print(0xC7, {}).is_not_mine());
  // 0xFF can't start a CBOR item, so the message proves that the flag is checked before the body
  // is decoded.
  auto r = decode_print(PRINTERS_REQUEST, {0xFF}, 0);
  ASSERT_TRUE(r.is_malformed());
  EXPECT_EQ(r.error().message(), "missing CBOR flag");
  // The unknown key "x" is skipped, so a peer may add keys without breaking the decoder.
  auto req = decode_print(PRINTERS_REQUEST, cb::map({{"req_id", cb::u(77)}, {"x", cb::t("y")}}));
  ASSERT_TRUE(req.is_message());
  EXPECT_EQ(std::get<PrintersRequest>(req.message()).req_id, 77u);
}

// The bodies below are what python3-cbor2 writes for the same ordered maps.
TEST(PrintEncode, GoldenBodies) {
  // {"job_id": 9, "state": "done", "pages_done": 2, "pages_total": 2}
  EXPECT_EQ(velkrin::testing::hex(encode_print_message(PrintStatus{9, PrintJobState::Done, {}, {}, 2, 2}).payload),
            "a4666a6f625f69640965737461746564646f6e656a70616765735f646f6e65026b70616765735f746f74616c02");
  // {"req_id": 1, "printers": [], "error": "unavailable"}
  EXPECT_EQ(velkrin::testing::hex(encode_print_message(PrinterList{1, {}, PrinterListError::Unavailable}).payload),
            "a3667265715f696401687072696e7465727380656572726f726b756e617661696c61626c65");
  // {"req_id": 1, "printers": [{"name": "P", "default": true, "color": false, "duplex": false, "papers": []}]}
  EXPECT_EQ(velkrin::testing::hex(
                encode_print_message(PrinterList{1, {PrinterInfo{"P", true, false, false, {}, {}}}, {}}).payload),
            "a2667265715f696401687072696e7465727381a5646e616d6561506764656661756c74f565636f6c6f72f4666475706c6578f4"
            "6670617065727380");

  const PrintStatus refusal = print_disabled_refusal(12);
  EXPECT_EQ(refusal.state, PrintJobState::Error);
  EXPECT_EQ(refusal.reason, "disabled");
  EXPECT_EQ(refusal.detail, "Printing from iPhone is turned off on this PC.");
  EXPECT_FALSE(refusal.pages_done);
  EXPECT_FALSE(refusal.pages_total);
}

TEST(PrintSend, NeedsThePeersBit) {
  // The lambda holds writes by reference, so the count shows whether a frame was really passed on,
  // whatever send_print_message returns.
  int writes = 0;
  FrameWriter write = [&](const Frame& f) -> std::expected<void, ProtocolError> {
    ++writes;
    EXPECT_EQ(f.type, PRINT_STATUS);
    return {};
  };
  // The first argument is the peer's capability bits. Without CAP_PRINT the call must fail before
  // the writer runs, so writes stays 0.
  auto refused = send_print_message(CAP_CAPTURE, print_disabled_refusal(1), write);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), wire::ErrorCode::VersionUnsupported);
  EXPECT_EQ(refused.error().message(), "peer does not support print frames; nothing sent");
  EXPECT_EQ(writes, 0);
  EXPECT_TRUE(send_print_message(CAP_PRINT, print_disabled_refusal(1), write));
  EXPECT_EQ(writes, 1);
  // A writer that fails tests the other way out: its closed error must reach the caller, so that a
  // lost connection can be told from a missing capability.
  FrameWriter failing = [](const Frame&) -> std::expected<void, ProtocolError> {
    return std::unexpected(ProtocolError::closed());
  };
  auto failed = send_print_message(CAP_PRINT, print_disabled_refusal(1), failing);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is_closed());
}

}  // namespace
}  // namespace velkrin::families
