/*
 * Sends records through a test session and reads what arrives at the phone's end. Each test sets
 * rig.phone_caps before rig.start(), then calls the senders on rig.session(). The cases cover
 * refusals for a missing capability bit, the exact frames of accepted records, and a send on a
 * connection that was shut down.
 */
#include "core/features/senders.h"

#include <gtest/gtest.h>

#include "core/session/session_test_util.h"
#include "core/testing/cbor_build.h"
#include "core/testing/protocol_expect.h"
#include "core/testing/test_util.h"

namespace velkrin::features {
namespace {

namespace cb = velkrin::testing::cb;
using families::CAP_CAPTURE;
using families::CAP_EDIT;
using families::CAP_OPEN;
using families::CAP_PRINT;
using families::CAP_UPDATE;
using velkrin::testing::fails_with;
using wire::ErrorCode;
using wire::Frame;

// One value in every byte makes an id that is easy to restate: sid(2) is matched by cb::b(16, 2)
// in the expected payload.
families::SessionId sid(std::uint8_t b) {
  families::SessionId s{};
  s.fill(b);
  return s;
}

// A marker every phone takes: a browse error answer (no capability test).
families::BrowseError marker(std::uint64_t id) { return {id, families::BrowseErrorCode::Unknown, std::nullopt}; }

// Each refused record is tried first; the marker that follows must be the
// first frame the phone reads, so the refusals wrote nothing.
TEST(FeatureSenders, CapabilityRefusalsSendNothing) {
  // Each row gives the phone some bits but not the one its record needs. Rows with several bits
  // also show that no other bit stands in for the missing one.
  const struct {
    std::uint32_t caps;
    std::function<SendResult(session::SessionHandle&)> send;
    std::string_view refusal;
  } cases[] = {
      {CAP_CAPTURE,  // capture only: print is refused
       [](auto& s) { return send_print_message(s, families::print_disabled_refusal(3)); },
       "peer does not support print frames; nothing sent"},
      {CAP_CAPTURE,
       [](auto& s) { return send_print_message(s, families::PrinterList{1, {}, families::PrinterListError::Unavailable}); },
       "peer does not support print frames; nothing sent"},
      {CAP_PRINT,
       [](auto& s) { return send_capture_message(s, families::CaptureCancel{4}); },
       "peer does not support capture frames; nothing sent"},
      {CAP_PRINT | CAP_CAPTURE | CAP_OPEN,
       [](auto& s) { return send_edit_message(s, families::EditClose{sid(1), families::EditCloseReason::Stopped}); },
       "peer does not support edit frames; nothing sent"},
      {CAP_EDIT,
       [](auto& s) { return send_open_message(s, OpenRequestMsg{5, "https://example.org/", std::nullopt, std::nullopt}); },
       "peer does not support Open on PC; nothing sent"},
      {CAP_PRINT | CAP_CAPTURE | CAP_EDIT | CAP_OPEN,  // every bit but the update one
       [](auto& s) { return send_update_get(s, families::UpdateGet{7, "1.2.3", 0, 1048576}); },
       "peer does not take updates; nothing sent"},
  };
  for (const auto& c : cases) {
    // A new rig for each row, because the bits are set before the start and the marker has to be
    // the first frame on its own connection.
    session::testkit::SessionRig rig;
    rig.phone_caps = c.caps;
    rig.start();
    EXPECT_TRUE(fails_with(c.send(rig.session()), ErrorCode::VersionUnsupported, c.refusal)) << c.refusal;
    // Id 77 occurs in none of the refused records, so a frame that slipped out before the marker
    // could not be taken for it.
    ASSERT_TRUE(send_browse_reply(rig.session(), marker(77)));
    EXPECT_EQ(rig.phone.read(), families::encode_browse_reply(marker(77))) << c.refusal;
  }
}

TEST(FeatureSenders, SendWithTheBitOrAsAnAnswer) {
  session::testkit::SessionRig rig;
  rig.phone_caps = CAP_CAPTURE | CAP_EDIT;  // no open bit: results still go
  rig.start();
  auto& s = rig.session();

  // The expected frames are put together from cb values and literal type numbers, not with the
  // families' encoders, so a wrong key, word or type in an encoder shows up here.
  ASSERT_TRUE(send_capture_message(s, families::CaptureRequest{9, families::CaptureKind::Photo, families::CaptureFormat::Pdf}));
  EXPECT_EQ(rig.phone.read(),
            (Frame{cb::map({{"req_id", cb::u(9)}, {"kind", cb::t("photo")}, {"format", cb::t("pdf")}}), 0xC4, 0x01}));

  // The field given as nullopt leaves no key behind: the map holds only session_id and name.
  ASSERT_TRUE(send_edit_message(s, families::EditOpened{sid(2), std::nullopt, "notes.txt"}));
  EXPECT_EQ(rig.phone.read(),
            (Frame{cb::map({{"session_id", cb::b(16, 2)}, {"name", cb::t("notes.txt")}}), 0x91, 0x01}));

  // The phone lacks CAP_OPEN, yet the result is sent, since it answers a request. OpenCode::Other
  // travels as the word "failed".
  ASSERT_TRUE(send_open_message(s, families::OpenResult{6, OpenCode::Other}));
  EXPECT_EQ(rig.phone.read(), (Frame{cb::map({{"req_id", cb::u(6)}, {"code", cb::t("failed")}}), 0xCD, 0x01}));
}

TEST(FeatureSenders, UpdateGetWithTheUpdateBit) {
  session::testkit::SessionRig rig;
  rig.phone_caps = CAP_UPDATE;
  rig.start();
  // The offset is 3 x 1048576 = 3145728, or 0x300000. That is too large for two bytes, so CBOR
  // writes it as 1a and four bytes, 00300000, while req_id 7 fits in the single byte 07.
  ASSERT_TRUE(send_update_get(rig.session(), families::UpdateGet{7, "1.2.3", 3145728, 1048576}));
  const auto f = rig.phone.read();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, 0xD1);
  EXPECT_EQ(f->flags, 0x01);
  // python3-cbor2: {"req_id": 7, "version": "1.2.3", "offset": 3145728, "len": 1048576}
  EXPECT_EQ(velkrin::testing::hex(f->payload),
            "a4"  // map of 4
            "667265715f6964"
            "07"  // "req_id": 7
            "6776657273696f6e"
            "65312e322e33"  // "version": "1.2.3"
            "666f6666736574"
            "1a00300000"  // "offset": 3145728
            "636c656e"
            "1a00100000");  // "len": 1048576
}

TEST(FeatureSenders, AClosedSessionGivesTheSendError) {
  session::testkit::SessionRig rig;
  rig.phone_caps = CAP_PRINT;
  rig.start();
  // CAP_PRINT is set, so the failure below comes from the closed connection and not from the
  // capability test. Which error it is stays open; only a failed result is required.
  rig.pc_socket.shutdown_both();
  const auto r = send_print_message(rig.session(), families::PrintersRequest{1});
  EXPECT_FALSE(r);
}

}  // namespace
}  // namespace velkrin::features
