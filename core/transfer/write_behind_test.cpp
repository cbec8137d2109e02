#include "core/transfer/write_behind.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "core/crypto/random.h"
#include "platform/testing/fault_file_system.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::transfer {
namespace {

using platform::testing::FileStep;

// Two files received at once, their slices interleaved and of uneven sizes,
// some queued from the middle of a larger buffer (as a Data payload is).
class WriteBehindTest : public ::testing::Test {
 protected:
  std::unique_ptr<IncomingFile> open_incoming(std::uint8_t tag) {
    auto f = std::make_unique<IncomingFile>();
    f->meta.file_id[0] = tag;
    f->meta.name = "f" + std::to_string(tag);
    f->inbox = dir_ / "inbox";
    f->files = &disk_;
    f->partial_path = fresh_partial_path(partial_folder(f->inbox, "PHONE"), f->meta.file_id);
    EXPECT_TRUE(open_partial_file(*f));
    return f;
  }

  static Bytes wb_file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), {});
  }

  platform::testing::TempDir temp_{"velkrin-write-behind"};
  const fs::path dir_ = temp_.path();
  platform::testing::FaultFileSystem disk_;
};

// With threads of its own or none, the same bytes in the same order.
TEST_F(WriteBehindTest, EveryFileGetsItsBytesInOrderAndHashesThem) {
  const Bytes a = crypto::random_bytes(3 * 1024 * 1024 + 17);
  const Bytes b = crypto::random_bytes(1024 * 1024 + 5);
  std::uint8_t tag = 0;
  for (const WriteBehindThreads threads : {WriteBehindThreads::own, WriteBehindThreads::none}) {
    SCOPED_TRACE(threads == WriteBehindThreads::own ? "own threads" : "no threads");
    auto fa = open_incoming(++tag);
    auto fb = open_incoming(++tag);
    // a of unknown size goes to both hashers; b, of one chunk, to its
    // chunk's alone (that hash is its whole-file hash).
    fa->meta.size = wire::kStreamSize;
    fb->meta.size = b.size();
    {
      // A queue far smaller than the files, so that the reader waits on it.
      WriteBehind behind(300 * 1024, threads);
      std::mt19937 rng(7);
      std::size_t at_a = 0, at_b = 0;
      while (at_a < a.size() || at_b < b.size()) {
        const bool to_a = at_b == b.size() || (at_a < a.size() && rng() % 2 == 0);
        const Bytes& src = to_a ? a : b;
        std::size_t& at = to_a ? at_a : at_b;
        const std::size_t n = std::min<std::size_t>(src.size() - at, 1 + rng() % (256 * 1024));
        const std::size_t head = rng() % 2 == 0 ? 24 : 0;
        // Now and then into a buffer given back, as the session's reader does.
        Bytes buffer = rng() % 3 == 0 ? behind.spare() : Bytes();
        buffer.assign(head, 0xEE);
        buffer.insert(buffer.end(), src.begin() + static_cast<std::ptrdiff_t>(at),
                      src.begin() + static_cast<std::ptrdiff_t>(at + n));
        behind.write(to_a ? *fa : *fb, std::move(buffer), head);
        at += n;
        if (rng() % 50 == 0) {
          behind.drain();
          // Drained: what was queued is on disk.
          EXPECT_EQ(wb_file_bytes(fa->partial_path), Bytes(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(at_a)));
        }
      }
      behind.drain();
      EXPECT_FALSE(fa->write_failed());
      EXPECT_FALSE(fb->write_failed());
      EXPECT_EQ(fa->chunk_hasher.finish(), crypto::blake3(a));
      EXPECT_EQ(fa->file_hasher.finish(), crypto::blake3(a));
      EXPECT_EQ(fb->chunk_hasher.finish(), crypto::blake3(b));
      EXPECT_EQ(fb->file_hasher.finish(), crypto::blake3(Bytes()));
    }
    EXPECT_EQ(wb_file_bytes(fa->partial_path), a);
    EXPECT_EQ(wb_file_bytes(fb->partial_path), b);
  }
}

TEST_F(WriteBehindTest, AFailedWriteStopsThatFileOnlyAndIsKept) {
  auto fa = open_incoming(1);
  auto fb = open_incoming(2);
  const Bytes slice = crypto::random_bytes(1000);
  WriteBehind behind;
  int writes_of_a = 0;  // counted on the writing thread only
  disk_.set_fault([&](FileStep step, const fs::path& path) -> std::error_code {
    // The third write of file 1 fails, once.
    if (step == FileStep::write && path == fa->partial_path && ++writes_of_a == 3)
      return std::make_error_code(std::errc::no_space_on_device);
    return {};
  });
  for (int i = 0; i < 6; ++i) {
    behind.write(*fa, slice, 0);
    behind.write(*fb, slice, 0);
  }
  behind.drain();
  ASSERT_TRUE(fa->write_failed());
  ASSERT_TRUE(fa->write_failure);
  EXPECT_EQ(fa->write_failure->code(), wire::ErrorCode::Io);
  EXPECT_EQ(fs::file_size(fa->partial_path), 2 * slice.size());  // nothing after the failure
  EXPECT_FALSE(fb->write_failed());
  EXPECT_EQ(fs::file_size(fb->partial_path), 6 * slice.size());
}

}  // namespace
}  // namespace velkrin::transfer
