/*
 * Tests CameraWriter's lazy mapping, its retry delay, the stored configuration and its locking.
 * The writer gets the fixture's section name and a clock that reads now_, so tests move time by
 * changing that value instead of sleeping. Results are read from the section's header and ring.
 * config_seq serves as a count of publications, which shows when ensure_mapped added one of its
 * own.
 */
#include "camera-writer/camera_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "camera-writer/section_test_support.h"

namespace velkrin::camera_writer {
namespace {

using namespace camera_shared;
using testing_support::SectionFixture;

class CameraWriterTest : public SectionFixture {
 protected:
  // The lambda reads now_ on each call, so a change made after the writer was built takes effect
  // at its next clock reading.
  CameraWriter::Options options(const std::string& section) {
    return {section, [this] { return now_->load(); }};
  }
  std::shared_ptr<std::atomic<std::uint64_t>> now_ = std::make_shared<std::atomic<std::uint64_t>>(100000);
  const std::vector<std::uint8_t> config_{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE};
  const std::vector<std::uint8_t> frame_{0, 0, 0, 1, 0x65, 0x88, 0x84};
};

TEST_F(CameraWriterTest, WithoutSectionFramesAreDroppedAndOpenIsTriedEvery500Ms) {
  const std::string late = name() + "-late";
  CameraWriter writer(options(late));
  // No section exists under this name yet, so the open fails, but the configuration is kept and
  // the retry delay starts.
  writer.publish_config(config_, 640, 480, 90, 1);  // stored, first attempt at 100000
  writer.write_frame(frame_, true, 1);               // within 500 ms: no attempt
  EXPECT_EQ(writer.live_reader_count(), 0u);
  EXPECT_FALSE(writer.take_keyframe_request());

  // The camera module appears; the writer does not look again before 500 ms.
  auto memory = platform::SharedMemory::create_or_open(late, kSectionSize);
  ASSERT_TRUE(memory);
  auto& h = *reinterpret_cast<VirtualCameraHeader*>(memory->data());
  h.version = 1;
  h.section_size = kSectionSize;
  h.last_key_pos = kNoKeyFrame;
  // Set after version, size and last_key_pos, in the order a real initialisation follows, so the
  // header counts as valid only once it is filled in.
  h.magic = kMagic;
  h.keyframe_request = 1;

  *now_ = 100499;
  // 499 ms after the first attempt, so the section is not even opened and the frame is lost.
  writer.write_frame(frame_, true, 2);
  EXPECT_EQ(h.write_pos, 0u);
  EXPECT_EQ(h.config_seq, 0u);

  // At 500 ms the open succeeds: the stored configuration goes in before
  // the frame, so the reader can decode that very key frame.
  *now_ = 100500;
  writer.write_frame(frame_, true, 3);
  EXPECT_EQ(h.config_seq, 1u);
  EXPECT_EQ(h.config_len, config_.size());
  EXPECT_EQ(std::memcmp(h.config_bytes, config_.data(), config_.size()), 0);
  EXPECT_EQ(h.rotation, 90);
  EXPECT_EQ(h.mirror, 1);
  EXPECT_EQ(h.video_width, 640u);
  EXPECT_EQ(h.video_height, 480u);
  // Just the third frame is in the ring; the two dropped earlier were not queued. Its 7 bytes make
  // a 24-byte record.
  EXPECT_EQ(h.write_pos, record_size(frame_.size()));
  EXPECT_EQ(h.writer_tick, 100500u);
  EXPECT_TRUE(writer.take_keyframe_request());
  // Drops the test's own mapping before the name is removed.
  memory = std::unexpected(platform::SharedMemoryError{});
  (void)platform::remove_shared_memory(late);
}

TEST_F(CameraWriterTest, PublishThatMapsPublishesTwice) {
  CameraWriter writer(options(name()));
  writer.publish_config(config_, 0, 0, 0, 0);
  // ensure_mapped publishes the stored configuration when it maps, and publish_config then
  // publishes it itself, so the count goes from 0 to 2. The next call finds the section mapped and
  // adds one.
  EXPECT_EQ(header().config_seq, 2u);
  writer.publish_config(config_, 0, 0, 0, 0);
  EXPECT_EQ(header().config_seq, 3u);
}

TEST_F(CameraWriterTest, OversizedConfigurationIsStoredButNeverPublished) {
  CameraWriter writer(options(name()));
  writer.publish_config(config_, 1, 2, 0, 0);
  ASSERT_EQ(header().config_seq, 2u);
  std::vector<std::uint8_t> big(kMaxConfigLen + 1, 0x11);
  // Replaces the stored configuration although it is too long to publish, while the section keeps
  // the earlier one.
  writer.publish_config(big, 3, 4, 180, 0);
  EXPECT_EQ(header().config_seq, 2u);
  EXPECT_EQ(header().config_len, config_.size());
  EXPECT_EQ(header().rotation, 0);

  // Nor is it republished when the next stream maps the section again.
  writer.finish_camera_stream();
  *now_ += 500;
  writer.write_frame(frame_, true, 1);
  EXPECT_EQ(header().config_seq, 2u);
}

TEST_F(CameraWriterTest, EmptyConfigurationIsPublishedWithLengthZero) {
  CameraWriter writer(options(name()));
  writer.publish_config(config_, 0, 0, 0, 0);
  writer.publish_config({}, 0, 0, 0, 0);
  // Two from the call that mapped the section, one from the empty configuration, which counts as a
  // publication like the others.
  EXPECT_EQ(header().config_seq, 3u);
  EXPECT_EQ(header().config_len, 0u);
}

TEST_F(CameraWriterTest, FinishDimsReadersAndNextStreamRemapsWithStoredConfiguration) {
  CameraWriter writer(options(name()));
  writer.publish_config(config_, 0, 0, 0, 0);
  writer.write_frame(frame_, true, 1);
  writer.set_paused(0);
  const std::uint64_t pos = header().write_pos;
  writer.finish_camera_stream();
  EXPECT_EQ(header().paused, 1);
  EXPECT_EQ(header().writer_tick, 0u);

  // Unmapped now: nothing reaches the section until the retry delay passed.
  *now_ += 100;
  writer.write_frame(frame_, false, 2);
  EXPECT_EQ(header().write_pos, pos);
  *now_ += 400;
  writer.write_frame(frame_, true, 3);
  EXPECT_EQ(header().config_seq, 3u);  // stored configuration published again
  EXPECT_EQ(header().write_pos, pos + record_size(frame_.size()));
  EXPECT_EQ(header().paused, 1);  // until the stream says otherwise
  writer.set_paused(0);
  EXPECT_EQ(header().paused, 0);
}

TEST_F(CameraWriterTest, LiveReaderCountNeedsAFreshHeartbeat) {
  CameraWriter writer(options(name()));
  header().reader_count = 3;
  // The clock stands at 100000, so this heartbeat is 98001 and just counts as fresh; 98000 below
  // is too old.
  header().reader_heartbeat = now_->load() - 1999;
  EXPECT_EQ(writer.live_reader_count(), 3u);
  header().reader_heartbeat = now_->load() - 2000;
  EXPECT_EQ(writer.live_reader_count(), 0u);
}

// Two streams writing at once never interleave inside the ring.
TEST_F(CameraWriterTest, ConcurrentStreamsWriteWholeRecords) {
  CameraWriter writer(options(name()));
  auto feed = [&](std::uint8_t tag) {
    // Each thread writes its own tag in varying lengths of 100 to 1,599 bytes, so a mix of two
    // frames would show as a change of value inside a payload.
    for (int i = 0; i < 400; ++i) {
      std::vector<std::uint8_t> au(100 + (i * 37) % 1500, tag);
      writer.write_frame(au, i % 10 == 0, static_cast<std::uint64_t>(i));
    }
  };
  std::thread a(feed, 0xA1);
  std::thread b(feed, 0xB2);
  a.join();
  b.join();

  // Walks the records from the start of the ring. 800 records of at most 1,616 bytes take under
  // 1.3 million bytes, well below the ring size, so no wrap marker may appear and no record is
  // overwritten.
  std::uint64_t p = 0;
  int records = 0;
  while (p < header().write_pos) {
    const std::uint32_t len = ring_u32(ring(), ring_offset(p)).load();
    ASSERT_NE(len, kWrapMarker);
    const std::uint8_t* payload = ring() + ring_offset(p) + kRecordHeaderSize;
    for (std::uint32_t k = 1; k < len; ++k) ASSERT_EQ(payload[k], payload[0]) << "record " << records;
    p += record_size(len);
    ++records;
  }
  // Landing exactly on write_pos shows that the lengths chain without a gap, and 800 records mean
  // that no frame of either thread was lost.
  EXPECT_EQ(p, header().write_pos);
  EXPECT_EQ(records, 800);
}

}  // namespace
}  // namespace velkrin::camera_writer
