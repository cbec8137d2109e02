/*
 * Checks CameraSection against the raw bytes of a section that the fixture creates and
 * initialises. Each test opens that section by name, acts through the returned object, and then
 * reads the fixture's own view of the header and ring, so the stored layout itself is tested.
 * Tests about wrapping, heartbeats and requests first set header fields directly, standing in for
 * earlier writes or for a reader.
 */
#include "camera-writer/camera_section.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "camera-writer/section_test_support.h"

namespace velkrin::camera_writer {
namespace {

using namespace camera_shared;
using testing_support::SectionFixture;

class CameraSectionTest : public SectionFixture {};

TEST_F(CameraSectionTest, RecordBytesAndPublication) {
  auto section = open_camera_section(name());
  ASSERT_TRUE(section);
  const std::uint8_t au[] = {0xAA, 0xBB, 0xCC};
  // Every byte of the pts differs, so a swapped or shifted byte would show in the comparison
  // below.
  section->write_frame(au, true, 0x0102030405060708ull, 777);

  const std::uint8_t expected[] = {
      0x03, 0x00, 0x00, 0x00,                          // payload_len 3
      0x01, 0x00, 0x00, 0x00,                          // flags: key frame
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // pts, little-endian
      0xAA, 0xBB, 0xCC,                                // payload
      0x00, 0x00, 0x00, 0x00, 0x00,                    // padding to 24
  };
  EXPECT_EQ(std::memcmp(ring(), expected, sizeof expected), 0);
  EXPECT_EQ(header().write_pos, 24u);
  EXPECT_EQ(header().last_key_pos, 0u);
  EXPECT_EQ(header().writer_tick, 777u);

  const std::uint8_t delta[] = {0x11};
  section->write_frame(delta, false, 5, 778);
  // One payload byte also takes 24 bytes: 16 + 1 + 7 is 24, already a multiple of 8. The second
  // record therefore starts at offset 24, with its flags at 28.
  EXPECT_EQ(header().write_pos, 48u);
  EXPECT_EQ(header().last_key_pos, 0u);  // only key frames move it
  EXPECT_EQ(ring()[24], 1);
  EXPECT_EQ(ring()[28], 0);  // flags: not a key frame
}

TEST_F(CameraSectionTest, LargestRecordIsWrittenOneMoreByteIsDroppedButTicks) {
  auto section = open_camera_section(name());
  ASSERT_TRUE(section);
  std::vector<std::uint8_t> largest(kMaxWriterPayload, 0x42);
  ASSERT_EQ(largest.size(), 4194272u);
  section->write_frame(largest, true, 1, 10);
  // The payload of 4,194,272 plus the 16-byte record header is 4,194,288, already a multiple of 8,
  // so there is no padding.
  EXPECT_EQ(header().write_pos, 4194288u);

  std::vector<std::uint8_t> too_big(kMaxWriterPayload + 1, 0x43);
  section->write_frame(too_big, true, 2, 20);
  // The dropped record moves neither write_pos nor last_key_pos, although it was passed as a key
  // frame; only the tick shows that the writer is alive.
  EXPECT_EQ(header().write_pos, 4194288u);
  EXPECT_EQ(header().writer_tick, 20u);
  EXPECT_EQ(header().last_key_pos, 0u);
}

TEST_F(CameraSectionTest, RecordEndingAtRingEndNeedsNoMarker) {
  auto section = open_camera_section(name());
  ASSERT_TRUE(section);
  // Leaves exactly 32 bytes, the size of a record with 16 payload bytes. The wrap test is "greater
  // than", so the record stays in this lap.
  header().write_pos = kRingSize - 32;
  std::vector<std::uint8_t> au(16, 0x01);
  section->write_frame(au, false, 1, 1);
  EXPECT_EQ(header().write_pos, kRingSize);
  EXPECT_EQ(ring_u32(ring(), kRingSize - 32).load(), 16u);

  std::vector<std::uint8_t> next(8, 0x02);
  section->write_frame(next, true, 2, 2);
  EXPECT_EQ(ring_u32(ring(), 0).load(), 8u);  // at offset 0, no marker needed
  // Positions keep growing across laps, so the key frame at ring offset 0 is recorded as
  // kRingSize, not as 0.
  EXPECT_EQ(header().last_key_pos, kRingSize);
  EXPECT_EQ(header().write_pos, kRingSize + 24);
}

TEST_F(CameraSectionTest, RecordThatDoesNotFitWrapsToNextLap) {
  auto section = open_camera_section(name());
  ASSERT_TRUE(section);
  header().write_pos = 3 * kRingSize - 16;  // third lap, 16 bytes before the end
  std::vector<std::uint8_t> au(8, 0x07);    // a 24-byte record
  // 24 bytes do not fit in the remaining 16, so the marker takes the old place and the record
  // moves to position 3 * kRingSize, which is offset 0.
  section->write_frame(au, true, 9, 1);
  EXPECT_EQ(ring_u32(ring(), kRingSize - 16).load(), kWrapMarker);
  EXPECT_EQ(ring_u32(ring(), 0).load(), 8u);
  EXPECT_EQ(header().last_key_pos, 3 * kRingSize);
  EXPECT_EQ(header().write_pos, 3 * kRingSize + 24);
}

// A damaged write_pos must not make the writer store past the ring's end.
TEST_F(CameraSectionTest, UnalignedPositionIsRoundedUpNotWrittenAcrossTheEnd) {
  auto section = open_camera_section(name());
  ASSERT_TRUE(section);
  // Adding 7 and clearing the low three bits turns kRingSize - 2 into kRingSize, so the record
  // starts at offset 0 and ends at kRingSize + 24.
  header().write_pos = kRingSize - 2;
  std::vector<std::uint8_t> au(8, 0x07);
  section->write_frame(au, false, 9, 1);
  EXPECT_EQ(ring_u32(ring(), 0).load(), 8u);
  EXPECT_EQ(header().write_pos, kRingSize + 24);
}

TEST_F(CameraSectionTest, ConfigurationUpToTheLimitIsPublished) {
  auto section = open_camera_section(name());
  ASSERT_TRUE(section);
  std::vector<std::uint8_t> config(kMaxConfigLen);
  // Neighbouring bytes differ, so a shifted or cut-off copy would fail the comparison.
  for (std::size_t i = 0; i < config.size(); ++i) config[i] = static_cast<std::uint8_t>(i * 7);
  section->publish_config(config, 1920, 1080, 270, 1);
  EXPECT_EQ(header().config_seq, 1u);
  EXPECT_EQ(header().config_len, 4032u);
  EXPECT_EQ(std::memcmp(header().config_bytes, config.data(), config.size()), 0);
  EXPECT_EQ(header().rotation, 270);
  EXPECT_EQ(header().mirror, 1);
  EXPECT_EQ(header().video_width, 1920u);
  EXPECT_EQ(header().video_height, 1080u);

  std::vector<std::uint8_t> too_long(kMaxConfigLen + 1, 0xEE);
  section->publish_config(too_long, 640, 480, 90, 0);
  // The size is checked before the first store, so the refused call leaves the bytes, length,
  // rotation and video size of the last good configuration in place.
  EXPECT_EQ(header().config_seq, 1u);
  EXPECT_EQ(header().config_len, 4032u);
  EXPECT_EQ(header().rotation, 270);
  EXPECT_EQ(header().video_width, 1920u);
}

TEST_F(CameraSectionTest, LiveReaderCountFollowsTheHeartbeat) {
  auto section = open_camera_section(name());
  ASSERT_TRUE(section);
  // No reader runs in this test, so the reader's fields are set by hand. The count is believed
  // only while the age is below 2,000 ms.
  header().reader_count = 2;
  header().reader_heartbeat = 10000;
  EXPECT_EQ(section->live_reader_count(11999), 2u);  // 1,999 ms old
  EXPECT_EQ(section->live_reader_count(12000), 0u);  // 2,000 ms old
  EXPECT_EQ(section->live_reader_count(9000), 2u);   // heartbeat in the future counts as fresh
}

TEST_F(CameraSectionTest, KeyframeRequestIsTakenOnce) {
  auto section = open_camera_section(name());
  ASSERT_TRUE(section);
  // A fresh header is zeroed, so no request is pending yet.
  EXPECT_FALSE(section->take_keyframe_request());
  header().keyframe_request = 1;
  EXPECT_TRUE(section->take_keyframe_request());
  EXPECT_EQ(header().keyframe_request, 0u);
  EXPECT_FALSE(section->take_keyframe_request());
}

TEST_F(CameraSectionTest, PauseAndEndOfStream) {
  auto section = open_camera_section(name());
  ASSERT_TRUE(section);
  section->set_paused(true);
  EXPECT_EQ(header().paused, 1);
  section->set_paused(false);
  EXPECT_EQ(header().paused, 0);
  // A non-zero tick is set first, so that the zero expected below can only come from
  // end_of_stream.
  header().writer_tick = 1234;
  section->end_of_stream();
  EXPECT_EQ(header().paused, 1);
  EXPECT_EQ(header().writer_tick, 0u);
}

TEST_F(CameraSectionTest, SectionWithWrongIdentityIsRejected) {
  struct Case {
    const char* what;
    void (*spoil)(VirtualCameraHeader&);
  };
  const Case cases[] = {
      {"magic", [](VirtualCameraHeader& h) { h.magic = 0x43564B57; }},
      {"version", [](VirtualCameraHeader& h) { h.version = 2; }},
      {"size", [](VirtualCameraHeader& h) { h.section_size = kSectionSize - 8; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Restores a valid header for each case, so that just one field is wrong and each check is
    // tested by itself.
    initialise_header();
    c.spoil(header());
    EXPECT_FALSE(open_camera_section(name()));
  }
  // Nothing creates a section under this name, so this covers the failed open rather than a failed
  // header check.
  EXPECT_FALSE(open_camera_section(name() + "-missing"));
}

}  // namespace
}  // namespace velkrin::camera_writer
