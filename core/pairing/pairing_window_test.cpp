/*
 * Drives the window's time rules with a clock that moves only when told to, so both sides of each
 * limit are hit exactly, down to one nanosecond. The attempt, reopen and QR tests work on a plain
 * local window, and the wrong-PIN tests go through a PairingSlot and its lock. Secrets are random,
 * so tests compare them with earlier ones instead of with fixed values.
 */
#include "core/pairing/pairing_window.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "core/testing/manual_clock.h"

namespace velkrin::pairing {
namespace {

using namespace std::chrono_literals;
using velkrin::testing::ManualClock;

TEST(Pin, SixDigitsWithLeadingZeros) {
  EXPECT_EQ(Pin::from_value(0).text(), "000000");
  EXPECT_EQ(Pin::from_value(42).text(), "000042");
  EXPECT_EQ(Pin::from_value(99999).text(), "099999");
  EXPECT_EQ(Pin::from_value(999999).text(), "999999");
}

// A range mistake (say 100000..999999) or a non-random source shows up here;
// bias too small to see is ruled out by drawing through random_uniform.
TEST(Pin, DrawnPinsCoverTheWholeRange) {
  std::set<std::string> seen;
  int leading_zero = 0;
  for (int i = 0; i < 3000; ++i) {
    const auto pin = new_pin();
    // text() is a view into the Pin, so the Pin needs a name that outlives t.
    const auto t = pin.text();
    ASSERT_EQ(t.size(), 6u);
    ASSERT_EQ(t.find_first_not_of("0123456789"), std::string_view::npos);
    if (t[0] == '0') ++leading_zero;
    seen.emplace(t);
  }
  // The standard deviation is about 16, so 150 lies some nine deviations below the mean and a fair
  // source practically never fails.
  EXPECT_GT(leading_zero, 150);  // about 300 expected
  // Among 3000 draws from a million values about 4.5 repeats are expected; the bound tolerates 19.
  EXPECT_GT(seen.size(), 2980u);
}

TEST(PairingWindow, NewWindow) {
  ManualClock clock;
  const auto w = new_pairing_window(clock);
  EXPECT_EQ(w.opened_at, clock.now());
  EXPECT_EQ(w.qr_issued_at, clock.now());
  EXPECT_EQ(w.duration, 300s);
  EXPECT_TRUE(w.pin_attempts.empty());
  EXPECT_EQ(w.generation, 0u);
  EXPECT_EQ(w.pin_failures, 0u);
  EXPECT_EQ(w.reopens, 0u);
  ASSERT_TRUE(w.qr_secret.has_value());
  const auto other = new_pairing_window(clock);
  // Both windows come from the same clock instant, so the difference can only come from the random
  // draw.
  EXPECT_NE(w.qr_secret->array(), other.qr_secret->array());
}

TEST(PairingWindow, ExpiresStrictlyAfterItsDuration) {
  ManualClock clock;
  const auto w = new_pairing_window(clock);
  clock.advance(300s);
  EXPECT_FALSE(w.expired(clock.now()));
  EXPECT_FALSE(w.qr_secret_expired(clock.now()));
  // The smallest step past the limit; together with the checks above it tells > from >=.
  clock.advance(1ns);
  EXPECT_TRUE(w.expired(clock.now()));
  EXPECT_TRUE(w.qr_secret_expired(clock.now()));
}

TEST(PinAttempts, TenPerSlidingFiveMinutes) {
  ManualClock clock;
  auto w = new_pairing_window(clock);
  // The attempts land at 0 s, 1 s and so on up to 9 s, and the clock stands at 10 s after the
  // loop.
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(note_pin_attempt(w, clock)) << i;
    clock.advance(1s);
  }
  // The eleventh is refused and not recorded.
  EXPECT_FALSE(note_pin_attempt(w, clock));
  EXPECT_EQ(w.pin_attempts.size(), 10u);

  // The oldest attempt is now 299 s old: it still counts.
  clock.advance(289s);
  EXPECT_FALSE(note_pin_attempt(w, clock));
  // Exactly 300 s old: it is dropped, and this attempt takes its place.
  clock.advance(1s);
  EXPECT_TRUE(note_pin_attempt(w, clock));
  EXPECT_EQ(w.pin_attempts.size(), 10u);
  // Only the attempt from 0 s has left. The next oldest, from 1 s, is 299 s old, so the queue is
  // full again.
  EXPECT_FALSE(note_pin_attempt(w, clock));

  // Long after, every old entry goes at once.
  clock.advance(1h);
  EXPECT_TRUE(note_pin_attempt(w, clock));
  EXPECT_EQ(w.pin_attempts.size(), 1u);
}

TEST(PinAttempts, RefusalsDoNotProlongTheLockOut) {
  ManualClock clock;
  auto w = new_pairing_window(clock);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(note_pin_attempt(w, clock));
  // The refusals fall at 5 s, 10 s and so on up to 250 s. Had they been recorded, they would still
  // fill the queue at 300 s and the last check would fail.
  for (int i = 0; i < 50; ++i) {
    clock.advance(5s);
    EXPECT_FALSE(note_pin_attempt(w, clock));
  }
  clock.advance(50s);  // 300 s after the ten
  EXPECT_TRUE(note_pin_attempt(w, clock));
}

TEST(Reopen, ContinuesTheWindowWithFreshSecrets) {
  ManualClock clock;
  auto old = new_pairing_window(clock);
  // Values unlike those of a new window, so that a field reset instead of carried over shows up,
  // and the other way round for pin_failures.
  old.duration = 120s;
  old.generation = 7;
  old.reopens = 2;
  old.pin_failures = 2;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(note_pin_attempt(old, clock));
  clock.advance(30s);

  auto w = reopen_pairing_window(old, clock);
  EXPECT_EQ(w.opened_at, clock.now());
  EXPECT_EQ(w.qr_issued_at, clock.now());
  EXPECT_EQ(w.duration, 120s);
  EXPECT_EQ(w.generation, 8u);
  EXPECT_EQ(w.reopens, 2u);
  EXPECT_EQ(w.pin_failures, 0u);
  EXPECT_NE(w.qr_secret->array(), old.qr_secret->array());
  // A reopen never lifts the attempt limit.
  EXPECT_EQ(w.pin_attempts, old.pin_attempts);
  // The ten carried attempts are just 30 s old, so none is dropped and the new window refuses at
  // once.
  EXPECT_FALSE(note_pin_attempt(w, clock));
}

TEST(WrongPin, ThirdFailureRotatesThePin) {
  ManualClock clock;
  PairingSlot slot;
  Pin first;
  QrSecret qr;
  {
    // The guard lives in its own block because record_wrong_pin takes the same mutex; a guard
    // still held here would block the test on itself.
    auto g = slot.lock();
    *g = new_pairing_window(clock);
    first = (*g)->pin;
    qr = *(*g)->qr_secret;
  }
  EXPECT_EQ(record_wrong_pin(slot), wire::error_new(203, "wrong PIN"));
  EXPECT_EQ(record_wrong_pin(slot), wire::error_new(203, "wrong PIN"));
  {
    auto g = slot.lock();
    EXPECT_EQ((*g)->pin_failures, 2u);
    EXPECT_EQ((*g)->pin, first);
  }
  EXPECT_EQ(record_wrong_pin(slot), wire::error_new(203, "wrong PIN; 3 failures, PIN rotated"));
  {
    auto g = slot.lock();
    EXPECT_EQ((*g)->pin_failures, 0u);
    // Replacing the PIN leaves the generation and the QR secret alone, since the generation counts
    // only QR rotations and reopens.
    EXPECT_EQ((*g)->generation, 0u);
    EXPECT_EQ((*g)->qr_secret->array(), qr.array());
    EXPECT_FALSE((*g)->pin == first);  // a one-in-a-million false alarm
  }
  // The plain message returns because the count started again from zero at the rotation.
  EXPECT_EQ(record_wrong_pin(slot), wire::error_new(203, "wrong PIN"));
}

TEST(WrongPin, EmptySlotChangesNothing) {
  PairingSlot slot;
  EXPECT_EQ(record_wrong_pin(slot), wire::error_new(203, "wrong PIN"));
  // The temporary Guard holds the lock until the end of this full expression.
  EXPECT_FALSE(slot.lock()->has_value());
}

TEST(WrongPin, ConcurrentFailuresAreAllCounted) {
  ManualClock clock;
  PairingSlot slot;
  *slot.lock() = new_pairing_window(clock);
  std::vector<std::thread> threads;
  // Atomic because the threads raise it after record_wrong_pin has released the slot's lock.
  std::atomic<int> rotated{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        if (record_wrong_pin(slot).message().ends_with("rotated")) ++rotated;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(rotated.load(), 80);  // 240 failures, one rotation per 3
  // 240 is a multiple of 3, so the last failure is itself a rotation and leaves the count at zero.
  EXPECT_EQ((*slot.lock())->pin_failures, 0u);
}

TEST(QrRotation, GivesThePreviousSecretUntilItExpires) {
  ManualClock clock;
  auto w = new_pairing_window(clock);
  // A copy, because the rotation below replaces the secret inside the window.
  const auto issued = *w.qr_secret;

  // Exactly at the limit the secret has not expired yet, so the rotation must still hand it back.
  clock.advance(300s);
  auto prev = rotate_qr_secret(w, clock);
  ASSERT_TRUE(prev.has_value());
  EXPECT_EQ(prev->array(), issued.array());
  EXPECT_EQ(w.generation, 1u);
  EXPECT_EQ(w.qr_issued_at, clock.now());
  EXPECT_NE(w.qr_secret->array(), issued.array());

  // The next connection gets the secret the first rotation issued, not the
  // scanned one.
  const auto second_issued = *w.qr_secret;
  // Age is measured from the first rotation, which reset qr_issued_at, so this step goes just past
  // the second secret's own lifetime.
  clock.advance(300s + 1ns);
  auto expired = rotate_qr_secret(w, clock);
  EXPECT_FALSE(expired.has_value());
  EXPECT_EQ(w.generation, 2u);
  EXPECT_NE(w.qr_secret->array(), second_issued.array());

  // A rotation does not change when the window was opened.
  EXPECT_EQ(clock.now() - w.opened_at, 600s + 1ns);
}

}  // namespace
}  // namespace velkrin::pairing
