/*
 * Checks what opening the shared camera section does with what it finds under the name: a new
 * section gets a filled-in header, a marked one is taken over as it stands, an unmarked one is
 * filled in again, and a planted one is refused. The fixture's open() and header() work on
 * section_, so a test drops section_ before it opens the name a second time.
 */
#include "camera-module/section/vcam_section.h"

#include <gtest/gtest.h>

#include <cstring>

#include "camera-module/reader/ring_test_support.h"
#include "platform/testing/shared_memory_probe.h"

namespace velkrin::camera_module {
namespace {

using namespace camera_shared;
using testing_support::RingFixture;

class VcamSectionTest : public RingFixture {};

TEST_F(VcamSectionTest, FreshSectionIsInitialisedForTheOwnerOnly) {
  auto& s = open();
  EXPECT_TRUE(s.initialised());
  const std::uint8_t* raw = reinterpret_cast<const std::uint8_t*>(&s.header());
  EXPECT_EQ(std::memcmp(raw, "VKVC", 4), 0);
  // These 28 bytes follow the four-byte mark, low byte first: 00 20 80 00 reads as 0x802000, which
  // is 8,396,800.
  const std::uint8_t version_and_size[] = {
      0x01, 0x00, 0x00, 0x00,                          // version 1
      0x00, 0x20, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00,  // section_size 8,396,800
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // write_pos 0
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // last_key_pos: none
  };
  EXPECT_EQ(std::memcmp(raw + 4, version_and_size, sizeof version_and_size), 0);
  EXPECT_EQ(header().writer_tick, 0u);
  EXPECT_EQ(header().config_seq, 0u);
  EXPECT_EQ(header().config_len, 0u);
  EXPECT_EQ(header().reader_count, 0u);

  // Readable and writable by the owning user only, not every local user.
  EXPECT_EQ(platform::testing::section_is_owner_only(name()), true);
}

TEST_F(VcamSectionTest, InitialisedSectionCarriesOnAndUnmarkedOneStartsAgain) {
  open();
  header().write_pos = 4096;
  header().config_seq = 7;
  header().last_key_pos = 2048;
  section_.reset();

  auto& again = open();
  EXPECT_FALSE(again.initialised());
  EXPECT_EQ(header().write_pos, 4096u);
  EXPECT_EQ(header().config_seq, 7u);
  EXPECT_EQ(header().last_key_pos, 2048u);

  // Clearing the mark alone is enough to make the next open start again, although the positions
  // still hold their old values.
  header().magic = 0;
  section_.reset();
  auto& fresh = open();
  EXPECT_TRUE(fresh.initialised());
  EXPECT_EQ(header().write_pos, 0u);
  EXPECT_EQ(header().config_seq, 0u);
  EXPECT_EQ(header().last_key_pos, kNoKeyFrame);
}

// A name squatted by another account is not used: that account could watch
// the camera or feed it pictures.
TEST_F(VcamSectionTest, SectionOfAnotherUserIsNotUsed) {
  // Planted at the full expected size, so a wrong size can't be the reason for the refusal.
  ASSERT_TRUE(platform::testing::plant_open_section(name(), kSectionSize));
  EXPECT_FALSE(open_vcam_section(name()));
}

}  // namespace
}  // namespace velkrin::camera_module
