#include "host/admission/admission.h"
#include "host/admission/phone_addresses.h"

#include <gtest/gtest.h>

#include <vector>

namespace velkrin::host {
namespace {

using namespace std::chrono_literals;

TEST(AddressOf, DropsThePort) {
  struct Case {
    const char* peer;
    const char* address;
  } cases[] = {
      {"127.0.0.2:5000", "127.0.0.2"}, {"[::1]:443", "::1"}, {"[fe80::1%eth0]:1", "fe80::1%eth0"},
      {"::1", "::1"},                  {"", ""},             {"10.0.0.1", "10.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(address_of(c.peer), c.address) << c.peer;
}

TEST(ConnectionRate, ABurstThenTheRatePerAddress) {
  ConnectionRate rate(10, 3);  // 3 at once, then one per 100 ms
  const auto t0 = ConnectionRate::Clock::time_point{} + 1h;
  std::vector<bool> a;
  for (int i = 0; i < 5; ++i) a.push_back(rate.allow("a", t0));
  EXPECT_EQ(a, (std::vector<bool>{true, true, true, false, false}));
  EXPECT_TRUE(rate.allow("b", t0)) << "another address has its own bucket";
  EXPECT_FALSE(rate.allow("a", t0 + 50ms));
  EXPECT_TRUE(rate.allow("a", t0 + 150ms));
  EXPECT_FALSE(rate.allow("a", t0 + 160ms));
  // Long idle refills up to the burst, not beyond.
  std::vector<bool> later;
  for (int i = 0; i < 4; ++i) later.push_back(rate.allow("a", t0 + 1h));
  EXPECT_EQ(later, (std::vector<bool>{true, true, true, false}));
  // Buckets that filled up again are forgotten.
  EXPECT_TRUE(rate.allow("c", t0 + 3h));
  EXPECT_EQ(rate.tracked(), 1u);
}

TEST(UnprovenSet, TheOldestGiveWayPerAddressThenFromTheAddressHoldingMost) {
  const AdmissionLimits limits{.max_unproven = 4, .max_unproven_per_address = 2};
  UnprovenSet set;
  struct Step {
    const char* address;
    std::optional<UnprovenSet::Id> gives_way;
  } steps[] = {
      {"a", std::nullopt}, {"b", std::nullopt}, {"a", std::nullopt},
      {"a", 0},             // a holds 2 (0, 2): its oldest goes
      {"c", std::nullopt},  // 4 in all after 0 left: b1 a2 a3 c4
      {"d", 2},             // the total is full: a holds most, its oldest goes (not b's older 1)
      {"c", 1},             // all hold one: the oldest of them, b's
      {"e", 4},             // c holds two (4, 6): its oldest, though a's 3 is older
      {"f", 3},             // all hold one again: the oldest overall
  };
  UnprovenSet::Id id = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(id);
    const auto victim = first_to_give_way(set, s.address, limits);
    EXPECT_EQ(victim, s.gives_way);
    if (victim) {
      EXPECT_TRUE(set.remove(*victim));
    }
    set.add(id++, s.address);
  }
  // Left: d5 c6 e7 f8, each address one.
  EXPECT_EQ(set.size(), 4u);
  EXPECT_EQ(set.count("a"), 0u);
  EXPECT_EQ(set.count("c"), 1u);
  EXPECT_EQ(set.oldest(), 5u);
  EXPECT_EQ(set.oldest_of_largest(), 5u);
  EXPECT_EQ(set.oldest_of("e"), 7u);
  // A proven one no longer counts; removing twice is harmless.
  EXPECT_TRUE(set.remove(7));
  EXPECT_FALSE(set.remove(7));
  EXPECT_FALSE(set.oldest_of("e"));
  EXPECT_FALSE(set.oldest_of("b"));
  EXPECT_FALSE(first_to_give_way(set, "g", limits));
}


// Connections from a paired phone's address have places of their own: a
// stranger's newcomer makes only strangers give way, however old the
// phone's connection is, and the phone's own places have their own bound.
TEST(UnprovenSet, StrangersGiveWayOnlyToEachOtherAndPhonesKeepTheirPlaces) {
  const AdmissionLimits limits{.max_unproven = 2, .max_unproven_per_address = 2, .max_reserved = 2};
  UnprovenSet set;
  struct Step {
    const char* address;
    bool reserved;
    std::optional<UnprovenSet::Id> gives_way;
  } steps[] = {
      {"phone", true, std::nullopt},   // 0: the oldest of all
      {"s1", false, std::nullopt},     // 1
      {"s2", false, std::nullopt},     // 2: the strangers' places are full
      {"s3", false, 1},                // 3: the oldest stranger goes, not the phone's older 0
      {"s4", false, 2},                // 4
      {"phone", true, std::nullopt},   // 5: the phone's second, beside the strangers' two
      {"phone", true, 0},              // 6: the phone's address at its share: its own oldest
      {"phone2", true, 5},             // 7: the reserved places are full: the phone holding most gives way
  };
  UnprovenSet::Id id = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(id);
    const auto victim = first_to_give_way(set, s.address, limits, s.reserved);
    EXPECT_EQ(victim, s.gives_way);
    if (victim) {
      EXPECT_TRUE(set.remove(*victim));
    }
    set.add(id++, s.address, s.reserved);
  }
  EXPECT_EQ(set.strangers(), 2u);
  EXPECT_EQ(set.reserved(), 2u);
  EXPECT_EQ(set.oldest_of_largest(), 3u);
  EXPECT_EQ(set.oldest_of_largest(true), 6u);
  EXPECT_TRUE(set.remove(6));
  EXPECT_EQ(set.reserved(), 1u);
  EXPECT_FALSE(first_to_give_way(set, "phone3", limits, true));
}

TEST(PhoneAddresses, KeptForAWhileAndBounded) {
  const auto t0 = PhoneAddresses::Clock::time_point{} + 1h;
  PhoneAddresses phones(10min, 2);
  EXPECT_FALSE(phones.contains("10.0.0.1", t0));
  phones.note("10.0.0.1", t0);
  phones.note("", t0);
  EXPECT_TRUE(phones.contains("10.0.0.1", t0 + 9min));
  EXPECT_FALSE(phones.contains("10.0.0.1", t0 + 10min));
  EXPECT_FALSE(phones.contains("", t0));
  phones.note("10.0.0.1", t0 + 5min);  // proved again: kept from then
  EXPECT_TRUE(phones.contains("10.0.0.1", t0 + 14min));
  phones.note("10.0.0.2", t0 + 1min);
  phones.note("10.0.0.3", t0 + 2min);  // a third: the one proved longest ago (10.0.0.2) goes
  EXPECT_TRUE(phones.contains("10.0.0.1", t0 + 6min));
  EXPECT_FALSE(phones.contains("10.0.0.2", t0 + 6min));
  EXPECT_TRUE(phones.contains("10.0.0.3", t0 + 6min));
}

}  // namespace
}  // namespace velkrin::host
