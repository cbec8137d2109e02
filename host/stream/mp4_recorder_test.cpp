/*
 * Runs the recorder against real files in a temporary directory and reads the bytes back, so the
 * box layout is checked at fixed offsets rather than through a parser. Most cases follow the order
 * the recorder needs: create, set_parameter_sets, append_sample, then write_mp4_moov, which
 * consumes the recorder and closes the file before it is read. The small unit constants are joined
 * by annexb into the input form, and be and find_box pick numbers out of the finished file.
 */
#include "host/stream/mp4_recorder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "core/stream/sps_builder_test_util.h"
#include "platform/testing/fault_file_system.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::host {
namespace {

using platform::testing::TempDir;

// Puts the four-byte start code before every unit, the form the recorder has to split again. In
// the file each start code gives way to a four-byte length.
Bytes annexb(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

const Bytes kSps = stream::testing::h264_sps({});  // 320 x 240
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
const Bytes kAud = {0x09, 0xF0};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33};
const Bytes kSlice = {0x41, 0x9A, 0x02};

// Binary mode matters: on Windows, text mode would translate line endings and shift every offset
// checked below.
Bytes read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Reads n bytes, at most 8, most significant first, as MP4 stores its numbers: 00 00 00 20 gives
// 32.
std::uint64_t be(const Bytes& b, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | b[at + i];
  return v;
}

// Offset of the first box of that type at or after from (a flat search is
// enough for the headers we look at).
std::size_t find_box(const Bytes& b, std::string_view type, std::size_t from = 0) {
  // The type characters sit four bytes after the box's start, so the search begins there and the
  // match is moved back by four to point at the size field.
  for (std::size_t i = from + 4; i + 4 <= b.size(); ++i) {
    if (std::equal(type.begin(), type.end(), b.begin() + static_cast<long>(i))) return i - 4;
  }
  // With no match the result is the buffer's size, which is past the last readable byte.
  return b.size();
}

TEST(Mp4Durations, DifferencesOfRoundedTimesSinceTheFirstSample) {
  struct Case {
    std::vector<std::uint64_t> times;
    std::vector<std::uint32_t> durations;
  };
  // At 90 ticks per millisecond, 33'333 us is 2999.97 ticks and 66'667 us is 6000.03. Rounded down
  // they are 2999 and 6000, so the durations are 2999 and 3001, and the last sample repeats 3001.
  // Rounding the running time instead of each difference keeps errors from adding up.
  const Case cases[] = {
      {{}, {}},
      {{5'000'000}, {3000}},
      {{0, 33'333, 66'667}, {2999, 3001, 3001}},
      // Far from zero, only the differences count.
      {{1'000'000'000'000, 1'000'000'033'333, 1'000'000'066'667}, {2999, 3001, 3001}},
  };
  for (const auto& c : cases) EXPECT_EQ(mp4_durations(c.times), c.durations) << c.times.size();
}

TEST(Mp4Recorder, SamplesLeaveOutParameterSetsAndStartAtAKeyFrame) {
  TempDir dir;
  auto rec = Mp4Recorder::create(platform::real_file_system(), dir.path() / "a.mp4");
  ASSERT_TRUE(rec) << rec.error();
  ASSERT_TRUE(rec->set_parameter_sets(annexb({kSps, kPps}), 0));
  ASSERT_TRUE(rec->append_sample(annexb({kSlice}), false, 1));  // before a key frame: skipped
  ASSERT_TRUE(rec->append_sample(annexb({kAud, kSps, kPps, kIdr}), true, 10));
  ASSERT_TRUE(rec->append_sample(annexb({kAud, kSlice}), false, 10));  // same pts: skipped
  ASSERT_TRUE(rec->append_sample(annexb({kAud, kSlice}), false, 20));
  EXPECT_EQ(rec->frames(), 2u);
  auto done = write_mp4_moov(std::move(*rec));
  ASSERT_TRUE(done) << done.error();
  const Bytes f = read_all(dir.path() / "a.mp4");
  EXPECT_EQ(done->file_size, f.size());
  EXPECT_EQ(done->frames, 2u);
  // ftyp, then the 16-byte mdat header with its 64-bit size, then IDR | slice.
  EXPECT_EQ(be(f, 0, 4), 32u);
  EXPECT_EQ(be(f, 32, 4), 1u);
  // The IDR unit takes 4 + 5 bytes and the slice 4 + 3, so 16 in all. The box size also counts its
  // own 16-byte header and comes to 32. Any delimiter or parameter set left in a sample would
  // raise it.
  const std::uint64_t samples = (4 + kIdr.size()) + (4 + kSlice.size());
  EXPECT_EQ(be(f, 40, 8), 16 + samples);
  EXPECT_EQ(be(f, 48, 4), kIdr.size());
  EXPECT_TRUE(std::equal(kIdr.begin(), kIdr.end(), f.begin() + 52));
  // The sync table names sample 1 only.
  const auto stss = find_box(f, "stss");
  // Past the box start come 8 bytes of size and type and 4 of version and flags, so the entry
  // count is at 12 and the first sample number, counted from 1, at 16.
  EXPECT_EQ(be(f, stss + 12, 4), 1u);
  EXPECT_EQ(be(f, stss + 16, 4), 1u);
}

TEST(Mp4Recorder, ParameterSetErrors) {
  TempDir dir;
  struct Case {
    Bytes config;
    std::string error;
  };
  const Case cases[] = {
      {annexb({kPps}), "no SPS"},
      {annexb({kSps}), "no PPS"},
      {Bytes{1, 2, 3}, "no Annex B start code"},
  };
  for (const auto& c : cases) {
    // Reusing the name in each round works because create moves on to a numbered one when the file
    // exists.
    auto rec = Mp4Recorder::create(platform::real_file_system(), dir.path() / "e.mp4");
    ASSERT_TRUE(rec);
    auto r = rec->set_parameter_sets(c.config, 0);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
  auto rec = Mp4Recorder::create(platform::real_file_system(), dir.path() / "c.mp4");
  ASSERT_TRUE(rec->set_parameter_sets(annexb({kSps, kPps}), 0));
  // Before the first sample new parameter sets are taken; after it, not.
  stream::testing::H264SpsFields wide;
  // 40 macroblocks of 16 pixels make a width of 640, so these sets really differ from the 320-wide
  // ones.
  wide.width_mbs_minus1 = 39;
  ASSERT_TRUE(rec->set_parameter_sets(annexb({stream::testing::h264_sps(wide), kPps}), 0));
  ASSERT_TRUE(rec->append_sample(annexb({kIdr}), true, 0));
  EXPECT_EQ(rec->set_parameter_sets(annexb({kSps, kPps}), 0).error(), "parameter sets changed");
  // Repeating the sets already in use is accepted after samples are written; only different ones
  // are refused.
  EXPECT_TRUE(rec->set_parameter_sets(annexb({stream::testing::h264_sps(wide), kPps}), 0));
}

TEST(Mp4Recorder, NeverReplacesAFile) {
  TempDir dir;
  const auto path = dir.path() / "Clip.mp4";
  { std::ofstream(path) << "mine"; }
  { std::ofstream(dir.path() / "Clip (2).mp4") << "mine too"; }
  auto rec = Mp4Recorder::create(platform::real_file_system(), path);
  ASSERT_TRUE(rec);
  // Both the plain name and the second try are taken, so the third is the first free one.
  EXPECT_EQ(rec->path(), dir.path() / "Clip (3).mp4");
  EXPECT_EQ(read_all(path), (Bytes{'m', 'i', 'n', 'e'}));
}

TEST(Mp4Recorder, LongRecordingsUseTheWideHeaders) {
  TempDir dir;
  struct Case {
    std::uint64_t step_us;
    std::uint8_t version;
    std::uint64_t duration;
  };
  // 30,000 s steps: three samples of 2.7e9 ticks pass 32 bits; 1 s steps do not.
  const Case cases[] = {{30'000'000'000, 1, 3 * 2'700'000'000ull}, {1'000'000, 0, 3 * 90'000}};
  for (const auto& c : cases) {
    const auto path = dir.path() / ("w" + std::to_string(c.version) + ".mp4");
    auto rec = Mp4Recorder::create(platform::real_file_system(), path);
    ASSERT_TRUE(rec->set_parameter_sets(annexb({kSps, kPps}), 0));
    // Three samples give two differences, and the last sample repeats the second, so the total is
    // three steps although the times span only two.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(rec->append_sample(annexb({kIdr}), true, i * c.step_us));
    ASSERT_TRUE(write_mp4_moov(std::move(*rec)));
    const Bytes f = read_all(path);
    const auto mvhd = find_box(f, "mvhd");
    const auto tkhd = find_box(f, "tkhd");
    const auto mdhd = find_box(f, "mdhd");
    for (auto at : {mvhd, tkhd, mdhd}) EXPECT_EQ(f[at + 8], c.version);
    if (c.version == 1) {
      // The payload starts at 12. Version 1 has two 8-byte dates, then a 4-byte timescale in mvhd
      // and mdhd, or a 4-byte track number and 4 reserved bytes in tkhd, before the duration.
      // Version 0 shrinks dates and duration to 4 bytes each.
      EXPECT_EQ(be(f, mvhd + 12 + 16 + 4, 8), c.duration);
      EXPECT_EQ(be(f, tkhd + 12 + 16 + 8, 8), c.duration);
      EXPECT_EQ(be(f, mdhd + 12 + 16 + 4, 8), c.duration);
    } else {
      EXPECT_EQ(be(f, mvhd + 12 + 8 + 4, 4), c.duration);
      EXPECT_EQ(be(f, tkhd + 12 + 8 + 8, 4), c.duration);
      EXPECT_EQ(be(f, mdhd + 12 + 8 + 4, 4), c.duration);
    }
  }
}

TEST(Mp4Recorder, AFailedMovieBoxIsAnError) {
  TempDir dir;
  platform::testing::FaultFileSystem fs;
  auto rec = Mp4Recorder::create(fs, dir.path() / "f.mp4");
  ASSERT_TRUE(rec);
  ASSERT_TRUE(rec->set_parameter_sets(annexb({kSps, kPps}), 0));
  ASSERT_TRUE(rec->append_sample(annexb({kIdr}), true, 0));
  // The next write is the movie box.
  fs.fail_nth(platform::testing::FileStep::write, 1, std::make_error_code(std::errc::no_space_on_device));
  auto done = write_mp4_moov(std::move(*rec));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), std::make_error_code(std::errc::no_space_on_device).message());
}

}  // namespace
}  // namespace velkrin::host
