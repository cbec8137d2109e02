/*
 * Checks the resume record against real files in a temporary folder: its exact text, what the
 * parser refuses, and which chunks a resume keeps. Most resume tests call make() for random
 * content, its chunk hashes and a partial file, put a record beside it, and run
 * resume_from_sidecar(). They then compare the offset with the one expected, and often the partial
 * file's new length and the rewritten record too. Torn records, links and failing writes are
 * covered the same way. Sizes are chosen around the 4 MiB chunk.
 */
#include "core/transfer/sidecar.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/crypto/random.h"
#include "core/encoding/encoding.h"
#include "platform/testing/fault_file_system.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/links.h"

namespace velkrin::transfer {
namespace {

constexpr std::uint64_t MiB = 1048576;

// make() has to come before record() and the resume, since it sets the size and the hashes that
// both use.
class SidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    meta_.file_id[0] = 7;
    meta_.name = "movie.mp4";
    meta_.mtime_ms = 1700000000123;
  }

  // A file's bytes, its chunk hashes, and a partial file holding the first `have` bytes.
  void make(std::uint64_t size, std::uint64_t have) {
    meta_.size = size;
    content_ = crypto::random_bytes(size);
    hashes_.clear();
    // The last chunk may be short: 10 MiB gives hashes over 4, 4 and 2 MiB.
    for (std::uint64_t off = 0; off < size; off += wire::kChunkSize) {
      const auto len = std::min(wire::kChunkSize, size - off);
      hashes_.push_back(crypto::blake3(ByteView(content_).subspan(off, len)));
    }
    std::ofstream(partial(), std::ios::binary).write(reinterpret_cast<const char*>(content_.data()),
                                                     static_cast<std::streamsize>(have));
  }
  // A resume cuts the partial file at its offset, so cases that share one content need all the
  // bytes put back first.
  void restore_partial() {
    std::ofstream(partial(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(content_.data()), static_cast<std::streamsize>(content_.size()));
  }
  // Writes a record of the first n hashes; n must not exceed hashes_.size(). The time is passed
  // apart from meta_ so that the record can disagree with the offer. A failed ASSERT here ends
  // only this helper, not the test that called it.
  void record(std::size_t n, std::optional<std::int64_t> mtime) {
    Sidecar s = sidecar_for(meta_, std::vector<wire::Hash32>(hashes_.begin(), hashes_.begin() + n));
    s.mtime_ms = mtime;
    ASSERT_TRUE(write_sidecar(files_, sidecar(), s));
  }
  fs::path partial() const { return dir_ / "f.part"; }
  fs::path sidecar() const { return dir_ / "f.json"; }

  // Declared before dir_, which is initialised from it.
  platform::testing::TempDir temp_{"velkrin-sidecar"};
  const fs::path dir_ = temp_.path();
  platform::FileSystem& files_ = platform::real_file_system();
  wire::FileMeta meta_;
  Bytes content_;
  std::vector<wire::Hash32> hashes_;
};

TEST_F(SidecarTest, RecordRoundTripsInItsFixedForm) {
  // The name holds a quote, which must come out escaped, and a slash and a non-ASCII letter, which
  // must come out as they are.
  Sidecar s{"00112233445566778899aabbccddeeff", "a\"b/é.txt", 12, std::nullopt, 4194304, {std::string(64, 'a')}};
  const std::string text = encode_sidecar(s);
  EXPECT_EQ(text,
            "{\"file_id\":\"00112233445566778899aabbccddeeff\",\"name\":\"a\\\"b/é.txt\",\"size\":12,"
            "\"mtime_ms\":null,\"chunk_size\":4194304,\"chunk_hashes\":[\"" +
                std::string(64, 'a') + "\"]}");
  EXPECT_EQ(parse_sidecar(text), s);
  s.mtime_ms = -5;
  EXPECT_EQ(parse_sidecar(encode_sidecar(s)), s);
  // The array form has no keys: the fourth element is the time.
  EXPECT_EQ(parse_sidecar("[\"00\",\"n\",3,7,4194304,[]]")->mtime_ms, 7);
  // Refused in turn: no text, a cut object, an array without six elements, an object lacking keys,
  // a negative size, and a hash that is not a string.
  for (std::string_view bad : {"", "{", "[]", "{\"file_id\":1}", "[\"00\",\"n\",-3,7,4194304,[]]",
                               "[\"00\",\"n\",3,7,4194304,[1]]"}) {
    EXPECT_FALSE(parse_sidecar(bad)) << bad;
  }
}

TEST_F(SidecarTest, ChunkHashListStopsAtTheFirstBadEntry) {
  const std::string good(64, 'A');
  // Upper-case digits are accepted. The third entry is one digit short and ends the list, so the
  // good fourth is not counted.
  EXPECT_EQ(parse_chunk_hashes({good, good, std::string(63, 'a'), good}).size(), 2u);
  // The right length, but its last character is not a hex digit.
  EXPECT_EQ(parse_chunk_hashes({std::string(63, 'a') + "g"}).size(), 0u);
  EXPECT_TRUE(parse_chunk_hashes({}).empty());
}

// stored is how many hashes the record holds, 0 meaning that no record is written; offset is where
// the resume must land.
struct ResumeCase {
  const char* what;
  std::uint64_t size, have;
  std::size_t stored;
  bool corrupt_second;
  bool mtime_differs;
  std::uint64_t offset;
};

TEST_F(SidecarTest, ResumeKeepsOnlyVerifiedChunks) {
  // Only whole chunks count below the full size: 9 of 12 MiB is checked up to 8 MiB, whatever the
  // record lists. With all of 10 MiB three hashes match, but 3 * 4 = 12 MiB lies past the end, so
  // the offset steps back to 8 MiB. At exactly 8 MiB two chunks end on the size and both stay.
  const ResumeCase cases[] = {
      {"no record", 10 * MiB, 10 * MiB, 0, false, false, 0},
      {"9 of 10 MiB, two hashes", 10 * MiB, 9 * MiB, 2, false, false, 8 * MiB},
      {"all of 10 MiB, short last chunk is sent again", 10 * MiB, 10 * MiB, 3, false, false, 8 * MiB},
      {"8 MiB complete", 8 * MiB, 8 * MiB, 2, false, false, 8 * MiB},
      {"12 MiB, second chunk differs", 12 * MiB, 12 * MiB, 3, true, false, 4 * MiB},
      {"9 of 12 MiB, three hashes", 12 * MiB, 9 * MiB, 3, false, false, 8 * MiB},
      {"mtime differs", 10 * MiB, 10 * MiB, 3, false, true, 0},
  };
  for (const ResumeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The resume of the case before rewrote the record; a case that stores none must not find it.
    fs::remove(sidecar());
    make(c.size, c.have);
    if (c.corrupt_second) {
      std::fstream f(partial(), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(wire::kChunkSize + 5));
      // XOR with a nonzero value is sure to change the byte, whatever the random content holds
      // there.
      f.put('\x5a' ^ static_cast<char>(content_[wire::kChunkSize + 5]));
    }
    if (c.stored > 0) record(c.stored, c.mtime_differs ? std::optional<std::int64_t>(1) : meta_.mtime_ms);
    auto r = resume_from_sidecar(files_, meta_, partial(), sidecar());
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->offset, c.offset);
    EXPECT_EQ(fs::file_size(partial()), c.offset);
    const std::size_t k = c.offset / wire::kChunkSize;
    ASSERT_EQ(r->kept.size(), k);
    if (k > 0) {
      EXPECT_EQ(r->last_hash, hashes_[k - 1]);
    } else {
      EXPECT_FALSE(r->last_hash);
    }
    // The whole-file hasher continues from the kept prefix.
    crypto::Blake3 rest = r->file_hasher;
    // content_ still has the true bytes even where the partial file was altered, so the sum must
    // equal the hash of the whole content.
    rest.update(ByteView(content_).subspan(c.offset));
    EXPECT_EQ(rest.finish(), crypto::blake3(content_));
    // The record now holds exactly the kept hashes.
    std::ifstream in(sidecar());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto rec = parse_sidecar(text);
    ASSERT_TRUE(rec);
    EXPECT_EQ(parse_chunk_hashes(rec->chunk_hashes), r->kept);
    // In the case with a differing time this shows that the rewrite took the offer's time, not the
    // old record's.
    EXPECT_EQ(rec->mtime_ms, meta_.mtime_ms);
  }
}

TEST_F(SidecarTest, AVeryLargeFileKeepsItsResume) {
  // 100 GiB: 25600 chunk hashes make a record of about 1.7 MB.
  make(4 * MiB, 4 * MiB);
  // Set after make(), so only 4 MiB exist on disk while the offer claims 100 GiB.
  meta_.size = 100 * 1024 * MiB;
  // The entries after the first are never compared: the partial file holds one chunk, so only one
  // hash is computed.
  std::vector<wire::Hash32> all(25600, wire::Hash32{});
  all[0] = hashes_[0];
  ASSERT_TRUE(write_sidecar(files_, sidecar(), sidecar_for(meta_, all)));
  ASSERT_GT(fs::file_size(sidecar()), 1024 * 1024u);
  auto r = resume_from_sidecar(files_, meta_, partial(), sidecar());
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->offset, 4 * MiB);
  EXPECT_EQ(r->last_hash, hashes_[0]);
}

struct TornCase {
  const char* what;
  std::string tail;  // what follows the record's second hash entry
  std::uint64_t offset;
};

TEST_F(SidecarTest, ATornLastEntryIsDroppedAndTheEntriesBeforeItStillResume) {
  // A record that grows by one entry per chunk can be cut anywhere in its last
  // entry when the program or the machine stops mid-write.
  make(16 * MiB, 16 * MiB);
  const std::string third = encoding::hex_encode(ByteView(hashes_[2]));
  // An entry counts only when both its quotes and all 64 digits are there. The unclosed third
  // entry is complete, so it is kept if the bytes match it (12 MiB) and dropped if they do not (8
  // MiB). Without its closing quote it has 65 characters of the 66 needed and is ignored.
  const TornCase cases[] = {
      {"whole", "]}", 8 * MiB},
      {"comma written over the bracket", ",}", 8 * MiB},
      {"cut inside the hex", ",\"" + third.substr(0, 20), 8 * MiB},
      {"cut before the closing quote", ",\"" + third, 8 * MiB},
      {"never closed", ",\"" + third + "\"", 12 * MiB},
      {"never closed, a hash the bytes do not have", ",\"" + std::string(64, 'a') + "\"", 8 * MiB},
      {"zeros where the entry should be", std::string(70, '\0'), 8 * MiB},
      {"a quote and zeros", ",\"" + std::string(70, '\0'), 8 * MiB},
  };
  for (const TornCase& c : cases) {
    SCOPED_TRACE(c.what);
    restore_partial();
    std::string text = encode_sidecar(sidecar_for(meta_, {hashes_[0], hashes_[1]}));
    text.resize(text.size() - 2);  // "]}"
    text += c.tail;
    std::ofstream(sidecar(), std::ios::binary | std::ios::trunc) << text;
    auto r = resume_from_sidecar(files_, meta_, partial(), sidecar());
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->offset, c.offset);
    EXPECT_EQ(fs::file_size(partial()), c.offset);
    // The torn tail is gone: the record is whole again, with the kept hashes.
    std::ifstream in(sidecar(), std::ios::binary);
    auto rec = parse_sidecar(std::string((std::istreambuf_iterator<char>(in)), {}));
    ASSERT_TRUE(rec);
    EXPECT_EQ(parse_chunk_hashes(rec->chunk_hashes), r->kept);
  }
  // Torn in its first entry or before its list, a record keeps nothing.
  const std::string whole = encode_sidecar(sidecar_for(meta_, {hashes_[0]}));
  // An entry and the closing "]}" take 68 characters, so cutting 30 leaves a quote and 37 digits:
  // a list with no complete entry. The first 40 characters end inside the file id, before any
  // list.
  for (const std::string& cut : {whole.substr(0, whole.size() - 30), whole.substr(0, 40)}) {
    SCOPED_TRACE(cut);
    restore_partial();
    std::ofstream(sidecar(), std::ios::binary | std::ios::trunc) << cut;
    auto r = resume_from_sidecar(files_, meta_, partial(), sidecar());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->offset, 0u);
  }
}

TEST_F(SidecarTest, UnsafeRecordOrPartialIsNotTrusted) {
  make(10 * MiB, 10 * MiB);
  record(2, meta_.mtime_ms);
  // A record reached through a link is ignored: the resume starts over.
  fs::rename(sidecar(), dir_ / "elsewhere.json");
  VELKRIN_SYMLINK_OR_SKIP(dir_ / "elsewhere.json", sidecar());
  const auto before = fs::file_size(dir_ / "elsewhere.json");
  auto r = resume_from_sidecar(files_, meta_, partial(), sidecar());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->offset, 0u);
  // The rewrite replaced the link itself, not what it points to.
  EXPECT_FALSE(fs::is_symlink(sidecar()));
  // The new record has no hashes, so writing it through the link would have made this file
  // shorter.
  EXPECT_EQ(fs::file_size(dir_ / "elsewhere.json"), before);
  // A partial file that is a link refuses the offer.
  fs::remove(partial());
  // The link itself is found by the look, so this is not taken for a partial file that does not
  // exist yet.
  VELKRIN_SYMLINK_OR_SKIP(dir_ / "elsewhere.json", partial());
  auto link = resume_from_sidecar(files_, meta_, partial(), sidecar());
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().reason(), "partial_unsafe");
}

// A new record that fails on its way to the disk (its write, or its close,
// where a write the system put off shows) never replaces the one there.
TEST_F(SidecarTest, AFailedWriteLeavesTheOldRecordWhole) {
  make(10 * MiB, 10 * MiB);
  record(2, meta_.mtime_ms);
  std::ifstream in(sidecar(), std::ios::binary);
  const std::string before((std::istreambuf_iterator<char>(in)), {});
  for (const auto step : {platform::testing::FileStep::write, platform::testing::FileStep::close}) {
    SCOPED_TRACE(static_cast<int>(step));
    platform::testing::FaultFileSystem disk;
    disk.fail_nth(step, 1, std::make_error_code(std::errc::io_error));
    // This record would hold three hashes against the two already there, so a replacement would
    // show in the comparison below.
    auto w = write_sidecar(disk, sidecar(), sidecar_for(meta_, hashes_));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().reason(), "io_error");
    std::ifstream again(sidecar(), std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), before);
  }
}

}  // namespace
}  // namespace velkrin::transfer
