#include "camera-module/reader/ring_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "camera-module/reader/ring_test_support.h"

namespace velkrin::camera_module {
namespace {

using namespace camera_shared;
using testing_support::RingFixture;

struct Got {
  std::uint8_t tag;
  std::size_t size;
  bool key;
  std::uint64_t pts;
  bool uniform;  // every byte equals the first
};

class RingReaderTest : public RingFixture {
 protected:
  RingReader& attach() {
    reader_.emplace(header(), ring(), counters_);
    reader_->attach();
    return *reader_;
  }
  std::vector<Got> drain() {
    std::vector<Got> got;
    while (auto r = reader_->next_record()) {
      Got g{r->payload.empty() ? std::uint8_t{0} : r->payload[0], r->payload.size(), r->key_frame,
            r->pts, true};
      for (auto b : r->payload) g.uniform = g.uniform && b == g.tag;
      got.push_back(g);
    }
    return got;
  }
  std::vector<std::uint8_t> tags(const std::vector<Got>& got) {
    std::vector<std::uint8_t> t;
    for (const auto& g : got) t.push_back(g.tag);
    return t;
  }
  // Pretends the writer has written up to `pos` (records there are whatever
  // the ring holds).
  void advance_to(std::uint64_t pos) { header().write_pos = pos; }

  ReaderCounters counters_;
  std::optional<RingReader> reader_;
};

TEST_F(RingReaderTest, AttachStartsAtTheLiveEdgeAsksForAKeyFrameAndDims) {
  open();
  write(payload(10, 1), true, 1);
  write(payload(10, 2), false, 2);
  auto& r = attach();
  EXPECT_EQ(header().reader_count, 1u);
  EXPECT_EQ(r.position(), header().write_pos);
  EXPECT_EQ(header().keyframe_request, 1u);
  EXPECT_TRUE(r.is_dim(1'000'000));  // writer_tick 0: never written
  EXPECT_TRUE(drain().empty());

  write(payload(10, 3), false, 3);  // skipped until a key frame
  write(payload(10, 4), true, 4);
  write(payload(10, 5), false, 5);
  EXPECT_EQ(tags(drain()), (std::vector<std::uint8_t>{4, 5}));

  r.detach();
  r.detach();
  EXPECT_EQ(header().reader_count, 0u);
}

TEST_F(RingReaderTest, FollowsTheRingAcrossWrapsAndLaps) {
  open();
  attach();
  std::mt19937 rng(7);
  std::vector<std::uint64_t> written;
  std::vector<Got> got;
  std::uint64_t pts = 0;
  while (header().write_pos < 2 * kRingSize + kRingSize / 2) {
    const std::size_t size = 1 + rng() % 300000;
    write(payload(size, static_cast<std::uint8_t>(pts)), pts % 5 == 0, pts);
    written.push_back(pts++);
    if (pts % 3 == 0) {
      auto more = drain();
      got.insert(got.end(), more.begin(), more.end());
    }
  }
  // Copies taken below the middle while the writer is past it wait for the
  // writer's next record: a few more release them all.
  for (int i = 0; i < 4; ++i) {
    write(payload(8, 0), false, pts + 1 + i);
    auto more = drain();
    got.insert(got.end(), more.begin(), more.end());
  }

  ASSERT_GE(got.size(), written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    EXPECT_EQ(got[i].pts, written[i]);
    EXPECT_EQ(got[i].tag, static_cast<std::uint8_t>(written[i]));
    EXPECT_TRUE(got[i].uniform);
  }
  EXPECT_EQ(counters_.resyncs.load(), 0u);
  EXPECT_EQ(counters_.discarded.load(), 0u);
  EXPECT_GE(counters_.deferred.load(), 2u);  // one copy per lap straddles the middle
}

TEST_F(RingReaderTest, ReadsOnAtTheSafeLag) {
  open();
  attach();
  write(payload(8, 0xA1), true, 1);  // at 0
  advance_to(kSafeLag);              // 4,194,320 behind: still safe
  auto got = drain();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].tag, 0xA1);
  EXPECT_EQ(counters_.resyncs.load(), 0u);
}

TEST_F(RingReaderTest, OverrunFallsBackToTheNewestKeyFrame) {
  // Lags of one step past the safe lag and of the published overrun limit
  // (the ring less 8) both resume at the newest key frame.
  for (std::uint64_t lag : {kSafeLag + 8, kRingSize - 8}) {
    SCOPED_TRACE(lag);
    section_.reset();
    (void)platform::remove_shared_memory(name());
    open();
    attach();
    write(payload(8, 0xA1), true, 1);  // the reader's next record, at 0
    const std::uint64_t key_at = lag - 4096;
    advance_to(key_at);
    write(payload(100, 0xB2), true, 2);    // 120 bytes
    write(payload(3960, 0xF0), false, 3);  // 3,976 bytes: ends exactly at `lag`
    ASSERT_EQ(header().write_pos, lag);
    std::vector<Got> got = drain();
    for (std::uint8_t tag = 0xC0; tag < 0xC4; ++tag) {  // releases copies held at the middle
      write(payload(8, tag), false, 4);
      auto more = drain();
      got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(tags(got), (std::vector<std::uint8_t>{0xB2, 0xF0, 0xC0, 0xC1, 0xC2, 0xC3}));
    EXPECT_EQ(counters_.resyncs.load(), 1u);
    counters_.resyncs = 0;
  }
}

TEST_F(RingReaderTest, OverrunWithoutUsableKeyFrameAsksForOneAndSkipsToIt) {
  struct Case {
    const char* what;
    bool old_key;
  };
  for (const Case c : {Case{"no key frame at all", false}, Case{"key frame too old", true}}) {
    SCOPED_TRACE(c.what);
    section_.reset();
    (void)platform::remove_shared_memory(name());
    open();
    attach();
    write(payload(8, 0xA1), c.old_key, 1);
    if (!c.old_key) header().last_key_pos = kNoKeyFrame;
    advance_to(kSafeLag + 64);
    header().keyframe_request = 0;
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(header().keyframe_request, 1u);
    EXPECT_EQ(reader_->position(), kSafeLag + 64);
    write(payload(10, 0xC3), false, 2);  // still waiting for a key frame
    write(payload(10, 0xD4), true, 3);
    EXPECT_EQ(tags(drain()), (std::vector<std::uint8_t>{0xD4}));
  }
}

TEST_F(RingReaderTest, WritePositionBehindTheReaderMeansStartAgain) {
  open();
  attach();
  write(payload(8, 1), true, 1);
  write(payload(8, 2), true, 2);
  drain();
  header().write_pos = 0;  // header initialised again by another camera module
  header().last_key_pos = kNoKeyFrame;
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(reader_->position(), 0u);
  write(payload(8, 3), true, 3);
  EXPECT_EQ(tags(drain()), (std::vector<std::uint8_t>{3}));
}

TEST_F(RingReaderTest, ImpossibleRecordsAreSkippedToTheLiveEdge) {
  struct Case {
    const char* what;
    std::uint64_t at;
    std::uint32_t len;
  };
  const Case cases[] = {
      {"payload over 4 MiB", 0, kMaxReaderPayload + 1},
      {"record past the ring's end", kRingSize - 24, 100},
      {"record past write_pos", 0, 1000},
      {"wrap marker with the next lap past write_pos", 0, kWrapMarker},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    section_.reset();
    (void)platform::remove_shared_memory(name());
    open();
    header().write_pos = c.at;
    attach();
    write(payload(8, 1), true, 1);
    ring_u32(ring(), ring_offset(c.at)).store(c.len);
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(counters_.corrupt.load(), 1u);
    counters_.corrupt = 0;
    write(payload(8, 2), false, 2);  // not synchronised any more
    write(payload(8, 3), true, 3);
    EXPECT_EQ(tags(drain()), (std::vector<std::uint8_t>{3}));
  }
}

// A damaged header whose newest key frame points at a wrap marker must not
// send the reader round between the marker and its resynchronisation.
TEST_F(RingReaderTest, DamagedKeyPositionDoesNotTrapTheReader) {
  open();
  attach();
  const std::uint64_t w = kSafeLag + 1024;
  ring_u32(ring(), w - 64).store(kWrapMarker);  // a key "record" that is a wrap marker
  header().last_key_pos = w - 64;
  header().write_pos = w;
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(reader_->position(), w);
  EXPECT_EQ(counters_.corrupt.load(), 1u);

  // A key position just below 2^64, with write_pos behind the reader: by
  // unsigned distance it looks close to write_pos.
  header().last_key_pos = ~std::uint64_t{0} - 0x2FF;
  header().write_pos = 0;
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(reader_->position(), 0u);

  // Positions at the top of the range, where advancing would overflow.
  header().last_key_pos = ~std::uint64_t{0} - 0xFFFF;
  header().write_pos = ~std::uint64_t{0};
  EXPECT_TRUE(drain().empty());
  header().write_pos = 0;
  header().last_key_pos = kNoKeyFrame;
  write(payload(8, 7), true, 1);
  EXPECT_EQ(tags(drain()), (std::vector<std::uint8_t>{7}));
}

// A reader far behind reaches the record the writer is busy writing: its
// header still reads well but its payload is half new. That record must
// never reach the decoder; the reader resumes at the newest key frame.
TEST_F(RingReaderTest, LaggingReaderNeverDeliversARecordTheWriterIsOverwriting) {
  open();
  header().write_pos = 10000;
  attach();
  write(payload(3000, 0xA1), true, 1);  // the reader's next record: ring [10000, 13016)
  const std::uint64_t w = 10000 + kRingSize - 1000;  // behind by less than the ring less 16
  advance_to(w - 5000);
  write(payload(1000, 0xB2), true, 2);  // newest key frame, ring [4000, 5016)
  advance_to(w);
  // The writer's next record starts at ring offset 9000 and has by now
  // written over part of A's payload (not yet over A's header).
  std::memset(ring() + 10016 + 500, 0xEE, 1500);

  auto got = drain();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].tag, 0xB2);
  for (const auto& g : got) {
    EXPECT_NE(g.tag, 0xA1);
    EXPECT_TRUE(g.uniform);
  }
  EXPECT_GE(counters_.resyncs.load(), 1u);
}

// A copy from below the middle of the ring, taken while write_pos is past
// the middle, may meet the writer's next record wrapping to offset 0. It is
// held until write_pos moves, then handed out or dropped depending on where
// that record went.
TEST_F(RingReaderTest, CopyThatAWrappingRecordMayReachWaitsForTheWriter) {
  struct Case {
    const char* what;
    std::size_t next_payload;
    bool a_survives;
  };
  const Case cases[] = {
      {"next record does not wrap", 100, true},
      {"next record wraps short of A", 4193584, true},
      {"next record wraps over A", 4194100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    section_.reset();
    (void)platform::remove_shared_memory(name());
    counters_.deferred = 0;
    counters_.discarded = 0;
    open();
    header().write_pos = 4194000;
    attach();
    write(payload(1000, 0xA1), true, 1);  // A: ring [4194000, 4195016)
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(counters_.deferred.load(), 1u);
    EXPECT_TRUE(drain().empty());  // nothing published yet: still held

    write(payload(c.next_payload, 0xB2), true, 2);
    auto got = drain();
    if (c.a_survives) {
      EXPECT_EQ(tags(got), (std::vector<std::uint8_t>{0xA1, 0xB2}));
      EXPECT_EQ(counters_.discarded.load(), 0u);
    } else {
      EXPECT_EQ(tags(got), (std::vector<std::uint8_t>{0xB2}));
      EXPECT_EQ(counters_.discarded.load(), 1u);
    }
    for (const auto& g : got) EXPECT_TRUE(g.uniform);
  }
}

TEST_F(RingReaderTest, HeldCopyIsHandedOutWhenTheStreamEnds) {
  open();
  header().write_pos = 4194000;
  attach();
  write(payload(1000, 0xA1), true, 1);  // straddles the middle
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(drain().empty());
  header().writer_tick = 0;  // end of stream: nothing is being written
  header().paused = 1;
  EXPECT_EQ(tags(drain()), (std::vector<std::uint8_t>{0xA1}));
}

TEST_F(RingReaderTest, ConfigurationIsReadWhenItsSequenceChanges) {
  open();
  auto& r = attach();
  std::optional<std::uint32_t> cached;
  auto first = r.read_config_if_changed(cached);
  ASSERT_TRUE(first);  // nothing cached yet: even sequence 0 is read
  EXPECT_TRUE(first->bytes.empty());
  EXPECT_FALSE(r.read_config_if_changed(cached));

  const std::uint8_t sps[] = {0, 0, 0, 1, 0x67, 0x42};
  std::memcpy(header().config_bytes, sps, sizeof sps);
  header().config_len = sizeof sps;
  header().rotation = 90;
  header().mirror = 3;
  header().config_seq = 1;
  auto second = r.read_config_if_changed(cached);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->bytes, std::vector<std::uint8_t>(sps, sps + sizeof sps));
  EXPECT_EQ(second->rotation, 90);
  EXPECT_TRUE(second->mirror);

  header().config_len = kMaxConfigLen + 1;  // out of range reads as empty
  header().config_seq = 2;
  auto third = r.read_config_if_changed(cached);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->bytes.empty());
}

TEST_F(RingReaderTest, DimmingEdges) {
  open();
  auto& r = attach();
  header().writer_tick = 50000;
  EXPECT_FALSE(r.is_dim(53000));  // exactly 3,000 ms old
  EXPECT_TRUE(r.is_dim(53001));
  EXPECT_FALSE(r.is_dim(49000));  // a tick from the future is not silence
  header().paused = 1;
  EXPECT_TRUE(r.is_dim(50000));
  r.store_heartbeat(123456);
  EXPECT_EQ(header().reader_heartbeat, 123456u);
}

// A writer thread racing a reader that keeps falling behind: whatever the
// timing, every record handed out is whole and in order.
TEST_F(RingReaderTest, RacingWriterNeverYieldsATornRecord) {
  open();
  attach();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::mt19937 rng(11);
    std::vector<std::uint8_t> buf;
    for (std::uint64_t seq = 0; !stop.load(); ++seq) {
      const std::size_t size = rng() % 16 == 0 ? 1'000'000 + rng() % 3'000'000 : 16 + rng() % 60000;
      buf.assign(size, static_cast<std::uint8_t>(seq));
      std::memcpy(buf.data(), &seq, 8);
      write(buf, seq % 4 == 0, seq);
      // Fast enough to lap a dawdling reader, slow enough to let it read.
      if (seq % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  struct JoinOnExit {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~JoinOnExit() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } join_on_exit{stop, writer};
  std::mt19937 rng(12);
  std::uint64_t last = 0;
  std::size_t checked = 0;
  // The count ends the loop; the time only bounds a reader that never gets
  // a record (a busy machine may take seconds for 100).
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end && checked < 100) {
    while (auto rec = reader_->next_record()) {
      std::uint64_t seq = 0;
      ASSERT_GE(rec->payload.size(), 16u);
      std::memcpy(&seq, rec->payload.data(), 8);
      ASSERT_EQ(seq, rec->pts);
      for (std::size_t i = 8; i < rec->payload.size(); ++i) {
        ASSERT_EQ(rec->payload[i], static_cast<std::uint8_t>(seq)) << "record " << seq << " byte " << i;
      }
      if (checked > 0) {
        ASSERT_GT(seq, last);
      }
      last = seq;
      ++checked;
      if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 4));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_GT(checked, 10u);
}

}  // namespace
}  // namespace velkrin::camera_module
