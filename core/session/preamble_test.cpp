/*
 * Pins down the eight-byte opening exchange as the PC handles it: the exact reply bytes, which
 * check wins when several would fail, reading in pieces, and sorting a connection by its first
 * peeked bytes. Inputs and expected output are hex strings, so a change in the byte layout shows
 * up directly. Time comes from a ManualClock, which lets the edge of the pairing window be tested
 * to the nanosecond without waiting.
 */
#include "core/session/preamble.h"

#include <gtest/gtest.h>

#include "core/testing/manual_clock.h"
#include "core/testing/test_util.h"

namespace velkrin::session {
namespace {

using namespace std::chrono_literals;
using velkrin::testing::ManualClock;
using velkrin::testing::unhex;

// The hex must give at most eight bytes, because the copy does not check the array's size. Shorter
// input leaves zeros at the end.
PreambleBytes pre(std::string_view hex) {
  const auto b = unhex(hex);
  PreambleBytes out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

TEST(PreambleReplies, ExactBytes) {
  // The sixth byte of an acceptance repeats the mode, 01 or 04 here, and the last two stay zero.
  EXPECT_EQ(velkrin::testing::hex(acceptance_reply(SessionMode::qr_pairing)), "564b580001010000");
  EXPECT_EQ(velkrin::testing::hex(acceptance_reply(SessionMode::reconnect_xx)), "564b580001040000");
  // A rejection has ff in place of the mode and the error code in the last two bytes, high byte
  // first: 00cd is 205.
  EXPECT_EQ(velkrin::testing::hex(rejection_reply(wire::ErrorCode::PairingExpired)), "564b580001ff00cd");
  EXPECT_EQ(velkrin::testing::hex(rejection_reply(wire::ErrorCode::VersionUnsupported)), "564b580001ff0064");
}

TEST(PreambleReplies, RejectionReplacesPendingOutput) {
  Bytes pending = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const auto err = reject_preamble(pending, wire::ErrorCode::MalformedFrame);
  EXPECT_EQ(err, wire::error_new(101, "rejected"));
  EXPECT_EQ(velkrin::testing::hex(pending), "564b580001ff0065");
}

struct PreambleCase {
  const char* what;
  const char* preamble;
  bool window;          // a window in the slot
  bool window_expired;  // opened 300 s + 1 ns ago (else exactly 300 s ago)
  int code;             // 0: accepted
  const char* message;
  const char* reply;  // expected pending output (hex), "" for none
};

// Rows with several bad fields fix the order of checks. "bad magic first" also has version 1, a
// reserved bit and no window, yet gives only the magic error and no reply; version 1 with a
// reserved bit gives 100, not 101.
TEST(CheckPreamble, OrderOfChecksAndReplies) {
  const std::vector<PreambleCase> cases = {
      {"bad magic first", "564b5901ff010001", false, false, 101, "bad preamble magic", ""},
      {"all zero", "0000000000010000", false, false, 101, "bad preamble magic", ""},
      {"version 1", "564b580100030000", false, false, 100, "rejected", "564b580001ff0064"},
      {"media mode", "564b580000050000", false, false, 100, "rejected", "564b580001ff0064"},
      {"mode 0", "564b580000000000", false, false, 100, "rejected", "564b580001ff0064"},
      {"mode 255", "564b580000ff0000", false, false, 100, "rejected", "564b580001ff0064"},
      {"reserved set", "564b580000030001", false, false, 101, "rejected", "564b580001ff0065"},
      {"version before reserved", "564b580100030001", false, false, 100, "rejected", "564b580001ff0064"},
      {"qr without window", "564b580000010000", false, false, 205, "rejected", "564b580001ff00cd"},
      {"pin without window", "564b580000020000", false, false, 205, "rejected", "564b580001ff00cd"},
      {"pin at exactly 300 s", "564b580000020000", true, false, 0, "", ""},
      {"pin after 300 s", "564b580000020000", true, true, 205, "rejected", "564b580001ff00cd"},
      {"qr with expired window", "564b580001010000", true, true, 0, "", ""},
      {"ik without window", "564b580000030000", false, false, 0, "", ""},
      {"xx without window, minor 255", "564b5800ff040000", false, false, 0, "", ""},
  };
  for (const auto& c : cases) {
    ManualClock clock;
    pairing::PairingSlot slot;
    if (c.window) *slot.lock() = pairing::new_pairing_window(clock);
    // The window was opened at the clock's starting instant, so this sets its age. At exactly 300
    // s a PIN still passes and 1 ns later it gets 205, while QR mode passes this check even with
    // the expired window.
    clock.advance(c.window_expired ? 300s + 1ns : 300s);
    const auto b = pre(c.preamble);
    Bytes pending;
    const auto r = check_preamble(b, slot, pending, clock);
    if (c.code == 0) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a result that holds a value.
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().display();
      EXPECT_EQ(r->bytes, b) << c.what;
      EXPECT_EQ(static_cast<std::uint8_t>(r->mode()), b[5]) << c.what;
      // An accepted preamble queues nothing here; the handshake queues the acceptance reply later,
      // together with message 2.
      EXPECT_TRUE(pending.empty()) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), wire::error_new(static_cast<std::uint16_t>(c.code), c.message)) << c.what;
      EXPECT_EQ(velkrin::testing::hex(pending), c.reply) << c.what;
    }
    // The check never changes the slot.
    EXPECT_EQ(slot.lock()->has_value(), c.window) << c.what;
  }
}

TEST(PreambleReader, WaitsForAllEightBytes) {
  const auto b = pre("564b580000030000");
  PreambleReader r;
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(r.feed(ByteView(b).subspan(i, 1)), 1u);
    EXPECT_FALSE(r.complete());
  }
  Bytes tail = {b[7], 0xAA, 0xBB};  // the handshake may follow in the same read
  EXPECT_EQ(r.feed(tail), 1u);
  EXPECT_TRUE(r.complete());
  EXPECT_EQ(r.bytes(), b);
  // Once complete, the reader takes nothing more, so the caller keeps the bytes that belong to the
  // handshake.
  EXPECT_EQ(r.feed(tail), 0u);
}

TEST(PeekVerdict, ListenerSorting) {
  struct P {
    const char* hex;
    PeekVerdict v;
  };
  // The sixth byte is the mode, so six bytes are enough for the session verdict. Mode 5 waits for
  // all eight before it counts as a media stream.
  const std::vector<P> cases = {
      {"", PeekVerdict::wait},
      {"564b58", PeekVerdict::wait},
      {"0000000000", PeekVerdict::wait},  // fewer than six: always waited for
      {"564b58000005", PeekVerdict::wait},
      {"564b5800000500", PeekVerdict::wait},
      {"564b580000050000", PeekVerdict::media_stream},
      {"564b580000040000", PeekVerdict::session},
      {"564b58000004", PeekVerdict::session},
      {"474554202f2048", PeekVerdict::session},  // "GET / H"
  };
  for (const auto& c : cases) EXPECT_EQ(classify_peek(unhex(c.hex)), c.v) << c.hex;
}

}  // namespace
}  // namespace velkrin::session
