/*
 * Checks the movement arithmetic, the text filter and the clean-up at the end of remote control,
 * mostly with tables of inputs and hand-worked results. The pointer and scroll tests look at the
 * remainders as well as the returned steps, because a lost fraction would show up only over
 * several calls.
 */
#include "companion/remote/remote_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace velkrin::companion {
namespace {

TEST(Carry, NudgeTruncationAndSaturation) {
  struct Case {
    double v;
    std::int32_t out;
    double rem;
  };
  // 0.999999998 stays below 1 even after the nudge of 1e-9, so it moves nothing and is carried
  // whole. For 3e9 the part beyond 32 bits is dropped, not carried.
  const Case cases[] = {
      {1.6, 1, 0.6},
      {-1.6, -1, -0.6},
      {2.9999999999, 3, -1e-10},
      {-2.9999999999, -3, 1e-10},
      {0.0, 0, 0.0},
      {0.999999998, 0, 0.999999998},
      {3e9, 2147483647, 0.0},
      {-3e9, -2147483647 - 1, 0.0},
      {NAN, 0, 0.0},
  };
  for (const auto& c : cases) {
    // A stale value shows that carry overwrites the remainder and never adds it; callers put the
    // old one into v themselves.
    double rem = 123;
    EXPECT_EQ(carry(c.v, rem), c.out) << c.v;
    EXPECT_NEAR(rem, c.rem, 1e-12) << c.v;
  }
}

TEST(PointerAccel, Table) {
  struct Case {
    std::int32_t dx, dy;
    std::uint32_t dt;
    InputStep out;
  };
  // A delta of 40 is 10 pixels before gain, and 10 * 4.8 gives 48. The last row checks saturation
  // at both ends of the 32-bit range.
  const Case cases[] = {
      {4, 0, 100, {1, 0}},                   // slow: gain 1.6, 0.6 carried
      {40, 0, 1, {48, 0}},                   // fast: 4.8 in total
      {40, 0, 0, {48, 0}},                   // dt 0 counts as 1
      {0, -40, 1, {0, -48}},
      {3, 4, 10, {1, 1}},                    // speed 0.125, below slow: 1.2 and 1.6
      {2147483647, -2147483647 - 1, 1, {2147483647, -2147483647 - 1}},
  };
  for (const auto& c : cases) {
    RemotePointer p;
    EXPECT_EQ(pointer_accel(p, c.dx, c.dy, c.dt), c.out) << c.dx << "," << c.dy << " dt " << c.dt;
  }
}

TEST(PointerAccel, SlowMovementsAccumulate) {
  RemotePointer p;
  auto first = pointer_accel(p, 4, 0, 100);
  EXPECT_EQ(first.a, 1);
  EXPECT_NEAR(p.rem_x, 0.6, 1e-12);
  int total = first.a;
  // Ten movements of 1.6 pixels must total 16; dropping the fraction each time would give 10.
  for (int i = 1; i < 10; ++i) total += pointer_accel(p, 4, 0, 100).a;
  EXPECT_EQ(total, 16);
  EXPECT_NEAR(p.rem_x, 0.0, 1e-9);
}

TEST(PointerAccel, SmoothstepBetweenSlowAndFast) {
  // Halfway in speed the smoothstep is 0.5: gain 1.6 * (1 + 2 * 0.5) = 3.2.
  RemotePointer p;
  p.slow_speed = 0.0;
  p.fast_speed = 2.0;
  const auto out = pointer_accel(p, 40, 0, 10);  // speed 10 / 10 = 1.0
  EXPECT_EQ(out.a, 32);
}

TEST(ScrollStep, RemaindersAndSigns) {
  RemotePointer p;
  EXPECT_EQ(scroll_step(p, 1, 0), (InputStep{-1, 0}));
  // The first call turns -1.5 into -1 and keeps -0.5, so the second reaches exactly -2.
  EXPECT_EQ(scroll_step(p, 1, 0), (InputStep{-2, 0}));
  EXPECT_NEAR(p.scroll_rem_a, 0.0, 1e-9);
  EXPECT_EQ(scroll_step(p, 0, 1), (InputStep{0, 1}));
  EXPECT_EQ(scroll_step(p, 0, 1), (InputStep{0, 2}));
  RemotePointer q;
  EXPECT_EQ(scroll_step(q, -2147483647 - 1, 2147483647), (InputStep{2147483647, 2147483647}));
}

TEST(ZoomStep, HundredthsCarried) {
  struct Case {
    std::int32_t rem_in, delta, steps, rem_out;
  };
  // In the last row the sum is 2147483746, too big for 32 bits, and must still split into 21474837
  // steps and 46.
  const Case cases[] = {
      {0, 99, 0, 99},   {99, 1, 1, 0},      {0, 250, 2, 50},  {50, -120, 0, -70},
      {-70, -30, -1, 0}, {0, -99, 0, -99},  {0, 32767, 327, 67},
      {99, 2147483647, 21474837, 46},
  };
  for (const auto& c : cases) {
    std::int32_t rem = c.rem_in;
    EXPECT_EQ(zoom_step(rem, c.delta), c.steps) << c.rem_in << "+" << c.delta;
    EXPECT_EQ(rem, c.rem_out) << c.rem_in << "+" << c.delta;
  }
}

TEST(FilterRemoteText, Table) {
  struct Case {
    std::string_view in, out;
  };
  // In the third row the first CR stands alone and is dropped, while the second pairs with the LF.
  // The explicit length of 5 keeps the NUL inside the input. From the escape sequence only the ESC
  // character goes; the printable rest stays.
  const Case cases[] = {
      {"a\r\nb", "a\nb"},
      {"a\rb", "ab"},
      {"\r\r\n", "\n"},
      {"tab\there", "tab\there"},
      {std::string_view("nul\0x", 5), "nulx"},
      {"del\x7f" "x", "delx"},
      {"c1\xc2\x80\xc2\x9f" "x", "c1x"},
      {"nbsp\xc2\xa0" "x", "nbsp\xc2\xa0" "x"},
      {"emoji 😀 ✓", "emoji 😀 ✓"},
      {"bad\xff" "x", "badx"},
      {"\x1b[31m", "[31m"},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_remote_text(c.in), c.out) << c.in;
}

TEST(PresenterKey, NewPendingText) {
  EXPECT_EQ(new_pending_text("page_down"), (PendingText{"page_down", 0}));
}

TEST(RemoteEventsFor, RemovesEntryAndReportsCleanUp) {
  struct Entry {
    bool asking;
  };
  std::map<std::string, Entry, std::less<>> table{{"A", {true}}, {"B", {false}}};
  auto asking = [](const Entry& e) { return e.asking; };
  EXPECT_TRUE(remote_events_for(table, "nobody", asking).empty());
  const auto a = remote_events_for(table, "A", asking);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0], (RemoteCleanup{RemoteCleanup::Kind::laser, false, 0.0, 0.0, {}}));
  EXPECT_EQ(a[1].kind, RemoteCleanup::Kind::ask_done);
  EXPECT_EQ(a[1].device_id, "A");
  const auto b = remote_events_for(table, "B", asking);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].kind, RemoteCleanup::Kind::laser);
  EXPECT_TRUE(table.empty());
  // The first call erased the entry, so ending the same phone's control again yields no second
  // clean-up.
  EXPECT_TRUE(remote_events_for(table, "A", asking).empty());
}

}  // namespace
}  // namespace velkrin::companion
