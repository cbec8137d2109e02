/*
 * Checks how a connection's outcome turns into events, pairing-window changes, live-session
 * entries and log lines. The pure functions are fed errors directly; the fixture's tests call
 * `on_session_loop` and then read back what a running host did. Because `take_events` hands over
 * and empties what has gathered, the tests that open a window call it once beforehand, so later
 * counts cover the failure alone. The pairing slot is shared with the host and is touched here
 * only under its lock.
 */
#include "host/service/session_accept.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/identity/device_id.h"
#include "core/pairing/pairing_window.h"
#include "core/session/session_test_util.h"
#include "host/pairing/pairing_window_host.h"
#include "host/service/running_host_test_util.h"
#include "platform/testing/temp_dir.h"
#include "core/log/log.h"

namespace velkrin::host {
namespace {

using wire::ErrorCode;
using wire::ProtocolError;

// One error and the event it has to become. An empty `reason` or `reopens` means the field must
// stay unset, not that it goes unchecked; `what` only labels a failing case.
struct ErrorCase {
  const char* what;
  ProtocolError error;
  std::string text;
  std::uint16_t code;
  std::optional<std::string> reason;
  std::optional<std::uint32_t> reopens;
};

// A reason word counts only with its colon: "duplicate_destination: y" gives the whole word,
// "duplicate y" gives none. A count needs a closed bracket and a number that fits 32 bits:
// "[reopens=+7]" gives 7, while 4294967296, one above the largest such value, gives no count
// rather than one wrapped to 0. A count that cannot be read does not cost the event its reason.
TEST(SessionErrorEvent, TextCodeReasonAndReopensOfEveryKind) {
  const std::vector<ErrorCase> cases = {
      {"wrong PIN", wire::ProtocolErr{ErrorCode::PairingFailed, "wrong PIN"},
       "protocol error PairingFailed: wrong PIN", 203, std::nullopt, std::nullopt},
      {"phone's store failed, two reopens", ProtocolError::remote(ErrorCode::PairingFailed, "peer_store_failed: disk [reopens=2]"),
       "peer reported error PairingFailed: peer_store_failed: disk [reopens=2]", 203, "peer_store_failed", 2u},
      {"leading plus", ProtocolError::remote(ErrorCode::PairingFailed, "peer_store_failed: x [reopens=+7]"),
       "peer reported error PairingFailed: peer_store_failed: x [reopens=+7]", 203, "peer_store_failed", 7u},
      {"not a number", ProtocolError::remote(ErrorCode::PairingFailed, "peer_store_failed: x [reopens=two]"),
       "peer reported error PairingFailed: peer_store_failed: x [reopens=two]", 203, "peer_store_failed",
       std::nullopt},
      {"no closing bracket", ProtocolError::remote(ErrorCode::PairingFailed, "peer_store_failed: x [reopens=2"),
       "peer reported error PairingFailed: peer_store_failed: x [reopens=2", 203, "peer_store_failed", std::nullopt},
      {"over 32 bits", ProtocolError::remote(ErrorCode::PairingFailed, "peer_store_failed: x [reopens=4294967296]"),
       "peer reported error PairingFailed: peer_store_failed: x [reopens=4294967296]", 203, "peer_store_failed",
       std::nullopt},
      // Only the phone's report carries a count.
      {"raised here", wire::ProtocolErr{ErrorCode::PairingFailed, "peer_store_failed: x [reopens=2]"},
       "protocol error PairingFailed: peer_store_failed: x [reopens=2]", 203, "peer_store_failed", std::nullopt},
      {"longer word wins", wire::ProtocolErr{ErrorCode::PairingFailed, "duplicate_destination: y"},
       "protocol error PairingFailed: duplicate_destination: y", 203, "duplicate_destination", std::nullopt},
      {"word without colon", wire::ProtocolErr{ErrorCode::PairingFailed, "duplicate y"},
       "protocol error PairingFailed: duplicate y", 203, std::nullopt, std::nullopt},
      {"disk full", ProtocolError::io(std::make_error_code(std::errc::no_space_on_device)),
       "i/o: " + std::make_error_code(std::errc::no_space_on_device).message(), 307, "no_space", std::nullopt},
      {"access denied", ProtocolError::io(std::make_error_code(std::errc::permission_denied)),
       "i/o: " + std::make_error_code(std::errc::permission_denied).message(), 307, "permission_denied",
       std::nullopt},
      {"other i/o", ProtocolError::io(std::make_error_code(std::errc::connection_reset)),
       "i/o: " + std::make_error_code(std::errc::connection_reset).message(), 307, "io_error", std::nullopt},
      {"closed", ProtocolError::closed(), "connection closed", 500, std::nullopt, std::nullopt},
      {"crypto", ProtocolError::crypto("bad tag"), "crypto failure: bad tag", 200, std::nullopt, std::nullopt},
  };
  // The same PIN goes in with each case, so it has to come out unchanged whatever the kind of
  // error.
  for (const auto& c : cases) {
    const auto e = session_error_event(c.error, "123456");
    EXPECT_EQ(e.error, c.text) << c.what;
    EXPECT_EQ(e.code, c.code) << c.what;
    EXPECT_EQ(e.reason, c.reason) << c.what;
    EXPECT_EQ(e.reopens, c.reopens) << c.what;
    EXPECT_EQ(e.pin, "123456") << c.what;
  }
  // Without a PIN the field stays unset; no empty text stands in for it.
  EXPECT_EQ(session_error_event(ProtocolError::closed(), std::nullopt).pin, std::nullopt);
}

// Calls the handler on the test's own thread against a started host, so the window and the events
// of a failure can be checked right after the call, without waiting.
class AcceptHandler : public testing::RunningHost {
 protected:
  // The very slot the host's session settings hold, so a window put in or taken out here is what
  // the handler finds.
  pairing::PairingSlot& slot() { return *host_->session_settings().pairing_slot; }
  // Copies the window out under the lock, so a test can compare it with a later state. The guard
  // is gone on return, which matters because the handler needs the same slot.
  std::optional<pairing::PairingWindow> window() {
    auto guard = slot().lock();
    return *guard;
  }
  // Plays a failed connection without an address, which the handler takes as unknown.
  void fail(ProtocolError error) { on_session_loop(host_, std::unexpected(std::move(error))); }
  static ProtocolError wrong_pin() { return wire::ProtocolErr{ErrorCode::PairingFailed, "wrong PIN"}; }
};

TEST_F(AcceptHandler, AWrongPinRenewsAnOpenWindowAndReportsTheNewPin) {
  host_->pairing->open_pairing_window(pairing::new_pairing_window());
  take_events();
  const auto before = window();
  ASSERT_TRUE(before);

  fail(wrong_pin());
  const auto after = window();
  ASSERT_TRUE(after);
  // Exactly one step: a second renewal for the same failure would show as `before->generation +
  // 2`.
  EXPECT_EQ(after->generation, before->generation + 1);
  EXPECT_EQ(after->duration, before->duration);
  const auto seen = take_events();
  // The new window is announced before the error is reported, and both events must carry the PIN
  // that is in the slot now, not the one the failed attempt was made against.
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<events::PairingOpen>(seen[0]));
  EXPECT_EQ(std::get<events::PairingOpen>(seen[0]).pairing.pin, after->pin.text());
  ASSERT_TRUE(std::holds_alternative<events::SessionError>(seen[1]));
  const auto& error = std::get<events::SessionError>(seen[1]);
  EXPECT_EQ(error.code, 203);
  EXPECT_EQ(error.pin, std::string(after->pin.text()));
  EXPECT_TRUE(host_->pairing->pairing_open());
}

// Core and host both learn of the same wrong PIN. If each renewed the window, the code just
// announced would be replaced at once by another one.
TEST_F(AcceptHandler, AWindowTheCoreRenewedAlreadyIsNotRenewedAgain) {
  host_->pairing->open_pairing_window(pairing::new_pairing_window());
  // The core renews the window itself and tells the host.
  session::PairingReopened notice;
  {
    // The notice is filled in while the slot is still locked, so its PIN and generation belong to
    // one window. The lock is released before the host is told.
    auto guard = slot().lock();
    **guard = pairing::reopen_pairing_window(**guard);
    notice.pin = std::string((*guard)->pin.text());
    notice.generation = (*guard)->generation;
    notice.reopens = 1;
  }
  host_->pairing->on_pairing_reopened(notice);
  take_events();

  fail(wrong_pin());
  const auto after = window();
  ASSERT_TRUE(after);
  // The generation is still the core's, and the single event shows that no further opening was
  // announced. The error names the PIN of the core's renewal.
  EXPECT_EQ(after->generation, notice.generation);
  const auto seen = take_events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<events::SessionError>(seen[0]).pin, notice.pin);
}

TEST_F(AcceptHandler, AnExpiredWindowIsNotRenewed) {
  auto expired = pairing::new_pairing_window();
  // Moves the opening back by the whole duration plus one second, so the window ended a second
  // ago: one of 120 s would look opened 121 s ago. No waiting is needed.
  expired.opened_at -= expired.duration + std::chrono::seconds(1);
  {
    // Written straight into the slot, past `open_pairing_window`, so no opening is announced and
    // there are no earlier events to drop.
    auto guard = slot().lock();
    *guard = expired;
  }
  fail(wrong_pin());
  const auto after = window();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->generation, expired.generation);
  const auto seen = take_events();
  ASSERT_EQ(seen.size(), 1u);
  // The expired window stays in the slot, and its PIN is still the one reported.
  EXPECT_EQ(std::get<events::SessionError>(seen[0]).pin, std::string(expired.pin.text()));
}

TEST_F(AcceptHandler, AWindowTheCoreClosedIsReportedClosedOnce) {
  host_->pairing->open_pairing_window(pairing::new_pairing_window());
  // The core gave up on the window (its renewals used up); the host still shows it.
  slot().lock()->reset();
  take_events();

  // The slot is empty while the host still shows a window; handling the failure brings the two
  // together. The close is raised first, then the error, which has no PIN because no window is
  // left to supply one. The count 3 comes from the phone's text.
  fail(ProtocolError::remote(ErrorCode::PairingFailed, "peer_store_failed: full [reopens=3]"));
  auto seen = take_events();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(std::get<events::PairingClosed>(seen[0]).reason, "failed");
  const auto& error = std::get<events::SessionError>(seen[1]);
  EXPECT_EQ(error.pin, std::nullopt);
  EXPECT_EQ(error.reopens, 3u);
  EXPECT_FALSE(host_->pairing->pairing_open());

  // Now both sides have no window, so a further failure must not raise a second close.
  fail(wrong_pin());
  seen = take_events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<events::SessionError>(seen[0]));
}

TEST_F(AcceptHandler, AFailedConnectionLeavesTheLiveTableAlone) {
  fail(ProtocolError::closed());
  EXPECT_TRUE(host_->tables.live.empty());
  // The counter is still at 1: a failed connection uses up no session number.
  EXPECT_EQ(host_->tables.session_counter.load(), 1u);
  const auto seen = take_events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<events::SessionError>(seen[0]).code, 500);
}

// Bounds a blocking read of the phone's end: a failure shows as an error, not a hang.
void bound_reads(session::testkit::PhoneEnd& phone) {
  // The receive timeout belongs to the socket, so the stream must be a socket stream. A failed
  // ASSERT only leaves this helper; the calling test records it and goes on.
  auto* stream = dynamic_cast<wire::SocketStream*>(&phone.reader->stream());
  ASSERT_NE(stream, nullptr);
  ASSERT_TRUE(stream->socket().set_recv_timeout(std::chrono::seconds(20)));
}

TEST_F(AcceptHandler, ASessionHandledLateLeavesThePhonesNewerSessionAlone) {
  // The phone's pairing connection came first, but its handling ran late:
  // the phone had already connected again and that session was taken first.
  session::testkit::SessionRig earlier;
  session::testkit::SessionRig later;
  // One key pair gives one device id, which makes the two sessions compete for a single live
  // entry. With separate keys both would simply be kept.
  later.phone_keys = earlier.phone_keys;
  // This order makes `earlier` the older connection, while the handler calls below run the other
  // way round. The order of handling alone must therefore not decide which session stays.
  earlier.start();
  later.start();
  ASSERT_TRUE(earlier.accepted && later.accepted);
  bound_reads(earlier.phone);
  bound_reads(later.phone);
  // Kept aside because the outcome is moved into the handler, after which `accepted` can no longer
  // be asked for its session.
  const auto later_session = later.accepted->session;
  const std::string peer = identity::device_id_text_for_key(earlier.phone_keys.public_key);

  on_session_loop(host_, std::move(*later.accepted));
  on_session_loop(host_, std::move(*earlier.accepted));
  {
    // The sessions' workers run by now, so the table is read under its mutex. The scope ends
    // before the blocking reads below, so none of them happens with the lock held.
    std::lock_guard lock(host_->tables.live_mutex);
    ASSERT_EQ(host_->tables.live.size(), 1u);
    ASSERT_EQ(host_->tables.live.at(peer)->session, later_session);
  }
  // The newer session still answers; the late one was closed.
  later.phone.send(
      wire::Frame{Bytes{0xA1, 0x61, 0x6E, 0x01}, static_cast<std::uint8_t>(wire::FrameType::Ping), wire::kFlagCbor});
  const auto pong = later.phone.read();
  ASSERT_TRUE(pong) << pong.error().display();
  EXPECT_EQ(pong->type, static_cast<std::uint8_t>(wire::FrameType::Pong));
  const auto close = earlier.phone.read();
  ASSERT_TRUE(close) << close.error().display();
  EXPECT_EQ(close->type, static_cast<std::uint8_t>(wire::FrameType::Close));
  // Only the live session is reported connected (the late one's end may be
  // reported too, by its worker).
  std::size_t connected = 0;
  // Counts connected events only, so an end reported by the late session's worker at an
  // unpredictable moment cannot upset the result.
  for (const auto& e : take_events()) connected += std::holds_alternative<events::Connected>(e) ? 1 : 0;
  EXPECT_EQ(connected, 1u);
}

// A stranger picks the numbers in a failure's text: failures that differ
// only in them are one kind, logged once a minute per address, on strangers'
// budget; a paired phone's address is logged on the program's own, so a
// stranger who used up their share cannot hide it.
TEST_F(AcceptHandler, FailuresAreLoggedByKindAndAddressNotByText) {
  // Declared outside the block below, so the directory outlives the log guard and the file can
  // still be read afterwards.
  platform::testing::TempDir temp("velkrin_accept_log");
  const auto dir = temp / "logs";
  {
    // The strangers' cap of 2000 is tiny beside the daily cap of 1048576, so the loops below run
    // into the first and stay clear of the second.
    auto guard = log::init(dir, log::Level::info, {.daily_cap = 1 << 20, .keep_days = 14, .stranger_cap = 2000});
    ASSERT_TRUE(guard) << guard.error();
    // Noting the address beforehand is what makes it a phone's; the other addresses used here are
    // never noted and count as strangers'.
    host_->phone_addresses->note("127.0.0.9");
    // The texts run from "role 1000" to "role 1299" and differ in nothing else, so 300 failures
    // from one address must leave one line.
    for (int i = 0; i < 300; ++i) {
      on_session_loop(host_, std::unexpected(wire::malformed_frame("hello: role " + std::to_string(1000 + i))),
                      "127.0.0.2");
    }
    // Many strangers' addresses use up their share, and nothing more of theirs is written.
    for (int i = 0; i < 100; ++i) {
      on_session_loop(host_, std::unexpected(wire::malformed_frame("hello: role " + std::to_string(5000 + i))),
                      "10.0.0." + std::to_string(i));
    }
    // Comes last on purpose: the strangers' share is used up by then, so this line can only appear
    // if it is charged to another budget.
    on_session_loop(host_, std::unexpected(ProtocolError::io(std::make_error_code(std::errc::connection_reset))),
                    "127.0.0.9");
    log::flush();
  }
  const std::string text =
      platform::testing::read_file(dir / log::daily_file_name(std::chrono::system_clock::now()));
  std::size_t from_first = 0;
  std::size_t strangers = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Other log lines may name the same addresses, so only the session errors are counted.
    if (line.find("session error") == std::string::npos) continue;
    if (line.find("peer=\"127.0.0.2\"") != std::string::npos) ++from_first;
    if (line.find("peer=\"10.0.0.") != std::string::npos) ++strangers;
  }
  EXPECT_EQ(from_first, 1u) << text;
  // Both bounds are needed: above 0 shows that strangers are logged at all, below 100 that the cap
  // cut them off, since each of the 100 addresses would otherwise have its own line.
  EXPECT_GT(strangers, 0u);
  EXPECT_LT(strangers, 100u) << "strangers' lines stop at their share";
  EXPECT_NE(text.find("peer=\"127.0.0.9\""), std::string::npos) << "the phone's address is always logged";
  // The event carries the address and whether it is a stranger's.
  bool phone_seen = false;
  for (const auto& e : take_events()) {
    if (const auto* err = std::get_if<events::SessionError>(&e); err && err->address == "127.0.0.9") {
      // Without this flag the loop would also pass when the phone's event is missing altogether.
      phone_seen = true;
      EXPECT_FALSE(err->stranger);
    } else if (err) {
      EXPECT_TRUE(err->stranger) << err->address;
    }
  }
  EXPECT_TRUE(phone_seen);
}

// The first pair differs in a number only and must share a kind. The others differ in code, in i/o
// reason and in who reported the error, and each of these must keep the kinds apart, or one
// failure would suppress the other's log line.
TEST(SessionFailureKind, NumbersInTheTextDoNotMakeANewKind) {
  EXPECT_EQ(session_failure_kind(wire::malformed_frame("hello: role 7")),
            session_failure_kind(wire::malformed_frame("hello: role 8")));
  EXPECT_NE(session_failure_kind(wire::malformed_frame("x")), session_failure_kind(ProtocolError::closed()));
  EXPECT_NE(session_failure_kind(ProtocolError::io(std::make_error_code(std::errc::no_space_on_device))),
            session_failure_kind(ProtocolError::io(std::make_error_code(std::errc::connection_reset))));
  EXPECT_NE(session_failure_kind(ProtocolError::remote(ErrorCode::PairingFailed, "a")),
            session_failure_kind(wire::ProtocolErr{ErrorCode::PairingFailed, "a"}));
}

TEST_F(AcceptHandler, AnOutcomeAfterTheHostIsGoneIsLetGoSilently) {
  // The fixture's own host is still running here, so an outcome wrongly handled there would show
  // among its events.
  on_session_loop(std::weak_ptr<Host>{}, std::unexpected(wrong_pin()));
  EXPECT_TRUE(take_events().empty());
}

}  // namespace
}  // namespace velkrin::host
