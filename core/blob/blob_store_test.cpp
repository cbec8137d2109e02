#include "core/blob/blob_store.h"

#include <gtest/gtest.h>

#include "core/blob/blob_test_util.h"
#include "core/testing/protocol_expect.h"
#include "core/testing/test_util.h"
#include "platform/testing/fault_file_system.h"
#include "platform/testing/file_access_probe.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::blob {
namespace {

using testing::read_all;
using testing::read_file_text;
using testing::TextReader;
using testing::write_file;

class BlobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FsBlobStore::create(dir.path() / "data" / "blobs");
    ASSERT_TRUE(s.has_value());
    store = *s;
  }
  std::filesystem::path file(std::string_view key) const { return dir.path() / "data" / "blobs" / key; }
  std::unique_ptr<BlobWriter> writer(std::string_view key, std::uint64_t offset) {
    auto start = store->begin_append(key, offset);
    EXPECT_TRUE(start.has_value());
    if (!start) return nullptr;
    EXPECT_EQ(start->kind, AppendStart::Kind::writer);
    return std::move(start->writer);
  }

  platform::testing::TempDir dir;
  std::shared_ptr<FsBlobStore> store;
};

TEST_F(BlobStoreTest, BeginOnMissingBlobCreatesItOnlyAtOffsetZero) {
  auto wrong = store->begin_append("b1", 5);
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(wrong->kind, AppendStart::Kind::offset_mismatch);
  EXPECT_EQ(wrong->current_len, 0u);
  EXPECT_FALSE(std::filesystem::exists(file("b1")));
  EXPECT_EQ(store->blob_len("b1").value(), std::nullopt);

  auto w = writer("b1", 0);
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(std::filesystem::exists(file("b1")));
  EXPECT_EQ(store->blob_len("b1").value(), std::optional<std::uint64_t>(0));
}

TEST_F(BlobStoreTest, OneWriterPerBlobUntilItFinishesOrGoes) {
  auto first = writer("b", 0);
  ASSERT_TRUE(first->append(as_bytes("12345")).has_value());
  for (std::uint64_t offset : {0u, 5u, 7u}) {
    auto again = store->begin_append("b", offset);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->kind, AppendStart::Kind::busy) << offset;
    EXPECT_EQ(again->current_len, 5u);  // readers see the bytes written so far
  }
  EXPECT_EQ(first->finish().value(), 5u);
  auto second = writer("b", 5);
  ASSERT_NE(second, nullptr);
  second.reset();  // released: the key is free again
  EXPECT_NE(writer("b", 5), nullptr);
}

TEST_F(BlobStoreTest, ReleasedWriterRollsBackFinishedOneKeeps) {
  write_file(file("b"), std::string(100, 'x'));
  {
    auto w = writer("b", 100);
    ASSERT_TRUE(w->append(as_bytes("0123456789")).has_value());
    EXPECT_EQ(w->written(), 10u);
    EXPECT_EQ(store->blob_len("b").value(), std::optional<std::uint64_t>(110));
  }
  EXPECT_EQ(store->blob_len("b").value(), std::optional<std::uint64_t>(100));
  auto w = writer("b", 100);
  ASSERT_TRUE(w->append(as_bytes("0123456789")).has_value());
  EXPECT_EQ(w->finish().value(), 110u);
  w.reset();
  EXPECT_EQ(read_file_text(file("b")), std::string(100, 'x') + "0123456789");
}

// A first upload that fails leaves no blob (a HEAD answers 404, not an empty
// blob to resume at 0); a blob that was there keeps its bytes.
TEST_F(BlobStoreTest, RollbackOfNewBlobLeavesNoBlob) {
  for (const char* key : {"fresh", "device.abc/fresh"}) {
    SCOPED_TRACE(key);
    {
      auto w = writer(key, 0);
      ASSERT_TRUE(w->append(as_bytes("abc")).has_value());
    }
    EXPECT_EQ(store->blob_len(key).value(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file(key)));
  }
  auto w = writer("kept", 0);
  ASSERT_TRUE(w->finish().has_value());  // an empty blob, stored
  {
    auto again = writer("kept", 0);
    ASSERT_TRUE(again->append(as_bytes("abc")).has_value());
  }
  EXPECT_EQ(store->blob_len("kept").value(), std::optional<std::uint64_t>(0));
}

// Blobs hold what phones sent: open to the current user only, as the keys.
TEST_F(BlobStoreTest, BlobsAndTheirFoldersAreTheUsersOnly) {
  auto w = writer("device.abc/x", 0);
  ASSERT_TRUE(w->append(as_bytes("hi")).has_value());
  ASSERT_TRUE(w->finish().has_value());
  auto flat = writer("y", 0);
  ASSERT_TRUE(flat->finish().has_value());
  for (const auto& p : {dir.path() / "data", dir.path() / "data" / "blobs", file("device.abc"), file("device.abc/x"),
                        file("y")}) {
    SCOPED_TRACE(p.string());
    const auto private_ = platform::testing::is_owner_only(p);
    if (!private_) GTEST_SKIP() << "this system's access lists are not looked at here";
    EXPECT_TRUE(*private_);
  }
}

TEST_F(BlobStoreTest, OpenRangeYieldsAtMostLenBytes) {
  write_file(file("r"), "abcdefgh");
  auto r = store->open_range("r", 4, 3);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(read_all(**r), "efg");
  auto rest = store->open_range("r", 4, 100);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(read_all(**rest), "efgh");
  EXPECT_FALSE(store->open_range("missing", 0, 1).has_value());
}

TEST_F(BlobStoreTest, Sha256MatchesSha256sum) {
  VELKRIN_SKIP_WITHOUT_TOOL("sha256sum");
  std::string content;
  for (int i = 0; i < 20000; ++i) content += static_cast<char>(i * 7 + 3);
  write_file(file("h"), content);
  auto digest = store->blob_sha256("h");
  ASSERT_TRUE(digest.has_value());
  auto oracle = velkrin::testing::run_capture("sha256sum " + file("h").string());
  ASSERT_TRUE(oracle.has_value());
  EXPECT_EQ(velkrin::testing::hex(*digest), oracle->substr(0, 64));
}

TEST_F(BlobStoreTest, FinishWithSha256HashesWholeBlobWhileWriterHoldsIt) {
  write_file(file("f"), "hello ");
  auto w = writer("f", 6);
  ASSERT_TRUE(w->append(as_bytes("world")).has_value());
  auto done = finish_with_sha256(std::move(w), *store);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->first, 11u);
  // SHA-256("hello world")
  EXPECT_EQ(velkrin::testing::hex(done->second), "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9");
  EXPECT_NE(writer("f", 11), nullptr);
}

// A blob appended over many writers, some rolled back, keeps a digest that
// matches the file, with a store that saw every append and with one that
// starts in the middle (it reads the blob back).
TEST_F(BlobStoreTest, DigestOfManyAppendsMatchesSha256sum) {
  VELKRIN_SKIP_WITHOUT_TOOL("sha256sum");
  auto oracle = [&](std::string_view key) {
    auto out = velkrin::testing::run_capture("sha256sum " + file(key).string());
    return out ? out->substr(0, 64) : std::string();
  };
  std::string piece(70'000, '\0');
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 31 + 7);
  std::uint64_t len = 0;
  for (int step = 0; step < 5; ++step) {
    auto w = writer("m", len);
    ASSERT_TRUE(w->append(as_bytes(piece)).has_value());
    if (step == 2) continue;  // dropped: rolled back
    ASSERT_TRUE(w->append(as_bytes(std::string_view(piece).substr(step))).has_value());
    if (step == 4) {
      auto done = finish_with_sha256(std::move(w), *store);
      ASSERT_TRUE(done.has_value());
      EXPECT_EQ(velkrin::testing::hex(done->second), oracle("m"));
      len = done->first;
    } else {
      len = w->finish().value();
    }
  }
  EXPECT_EQ(std::filesystem::file_size(file("m")), len);

  auto fresh = FsBlobStore::create(dir.path() / "data" / "blobs").value();
  auto start = fresh->begin_append("m", len);
  ASSERT_TRUE(start.has_value());
  ASSERT_TRUE(start->writer->append(as_bytes(piece)).has_value());
  auto done = finish_with_sha256(std::move(start->writer), *fresh);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(velkrin::testing::hex(done->second), oracle("m"));
}

TEST_F(BlobStoreTest, AppendFromHonoursLimit) {
  TextReader ten("0123456789");
  auto ok = store->append_from("a", 0, ten, 10);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->kind, AppendOutcome::Kind::done);
  EXPECT_EQ(ok->len, 10u);

  TextReader eleven("abcdefghijk");
  auto over = store->append_from("a", 10, eleven, 10);
  EXPECT_TRUE(velkrin::testing::fails_with(over, wire::ErrorCode::FrameTooLarge, "append larger than limit"));
  EXPECT_EQ(store->blob_len("a").value(), std::optional<std::uint64_t>(10));

  TextReader any("x");
  auto mismatch = store->append_from("a", 3, any, 10);
  ASSERT_TRUE(mismatch.has_value());
  EXPECT_EQ(mismatch->kind, AppendOutcome::Kind::offset_mismatch);
  EXPECT_EQ(mismatch->len, 10u);
}

TEST_F(BlobStoreTest, KeysNeverLeaveTheRoot) {
  for (std::string_view bad : {"", "../x", "a/b/c", ".hidden/x", "a/", "/x", "a.b", "x/..", "a b",
                               "device.x/../../etc"}) {
    EXPECT_FALSE(store->path_for(bad).has_value()) << bad;
    EXPECT_FALSE(store->blob_len(bad).has_value()) << bad;
    EXPECT_FALSE(store->begin_append(bad, 0).has_value()) << bad;
  }
  EXPECT_FALSE(store->path_for(std::string(129, 'a')).has_value());
  EXPECT_TRUE(store->path_for(std::string(128, 'a')).has_value());
}

TEST_F(BlobStoreTest, OwnerFolderIsMadeOnFirstAppend) {
  EXPECT_EQ(store->blob_len("device.abc/x").value(), std::nullopt);
  auto w = writer("device.abc/x", 0);
  ASSERT_TRUE(w->append(as_bytes("hi")).has_value());
  ASSERT_TRUE(w->finish().has_value());
  EXPECT_EQ(read_file_text(file("device.abc/x")), "hi");
  // The same id of another owner, or of the flat folder, is another blob.
  EXPECT_EQ(store->blob_len("x").value(), std::nullopt);
  EXPECT_EQ(store->blob_len("device.abd/x").value(), std::nullopt);
}

// A write that fails half-way (the disk fills up in the middle of it) leaves
// the blob at the length the writer reports, and releasing the writer
// restores the length from before the append.
TEST(BlobStoreFaults, FailedWriteLeavesNoStrayBytes) {
  platform::testing::TempDir dir;
  platform::testing::FaultFileSystem disk;
  auto store = FsBlobStore::create(dir.path() / "blobs", disk);
  ASSERT_TRUE(store.has_value());
  const auto file = dir.path() / "blobs" / "w";
  write_file(file, std::string(100, 'x'));
  auto start = (*store)->begin_append("w", 100);
  ASSERT_TRUE(start.has_value());
  auto w = std::move(start->writer);
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->append(as_bytes("0123456789")).has_value());

  disk.set_space_left(40);
  auto failed = w->append(as_bytes(std::string(100, 'y')));
  disk.set_space_left(std::nullopt);

  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is_io());
  EXPECT_EQ(w->written(), 10u);
  EXPECT_EQ((*store)->blob_len("w").value(), std::optional<std::uint64_t>(110));
  ASSERT_TRUE(w->append(as_bytes("ab")).has_value());  // goes on right after the good bytes
  EXPECT_EQ(read_file_text(file), std::string(100, 'x') + "0123456789ab");
  w.reset();
  EXPECT_EQ(read_file_text(file), std::string(100, 'x'));
}

// A close that reports a failure (a write the system had put off) means the
// bytes may not all be there: the append is not finished and is rolled back.
TEST(BlobStoreFaults, FailedCloseRollsBack) {
  platform::testing::TempDir dir;
  platform::testing::FaultFileSystem disk;
  auto store = FsBlobStore::create(dir.path() / "blobs", disk);
  ASSERT_TRUE(store.has_value());
  write_file(dir.path() / "blobs" / "c", "abc");
  auto start = (*store)->begin_append("c", 3);
  ASSERT_TRUE(start.has_value());
  ASSERT_TRUE(start->writer->append(as_bytes("def")).has_value());
  disk.fail_nth(platform::testing::FileStep::close, 1, std::make_error_code(std::errc::io_error));
  auto finished = start->writer->finish();
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error(), ProtocolError::io(std::make_error_code(std::errc::io_error)));
  EXPECT_EQ(read_file_text(dir.path() / "blobs" / "c"), "abc");
  // The key is free again.
  auto again = (*store)->begin_append("c", 3);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->kind, AppendStart::Kind::writer);
}

// Each owner's blobs together stay within its share; an append beyond it
// fails as on a full disk, and leaves the blob as it was.
TEST(BlobStoreLimits, EachOwnerHasItsShare) {
  platform::testing::TempDir dir;
  auto store = FsBlobStore::create(dir.path() / "blobs", platform::real_file_system(), {.max_owner_bytes = 10});
  ASSERT_TRUE(store.has_value());
  auto append = [&](std::string_view key, std::uint64_t offset, std::string_view bytes) {
    auto start = (*store)->begin_append(key, offset);
    EXPECT_TRUE(start.has_value());
    if (!start || !start->writer) return std::optional<ProtocolError>(ProtocolError::closed());
    auto w = std::move(start->writer);
    if (auto ok = w->append(as_bytes(bytes)); !ok) return std::optional<ProtocolError>(ok.error());
    if (auto done = w->finish(); !done) return std::optional<ProtocolError>(done.error());
    return std::optional<ProtocolError>();
  };
  EXPECT_FALSE(append("phone.a/x", 0, "12345678"));
  const auto over = append("phone.a/y", 0, "123");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->reason(), "no_space");
  EXPECT_EQ((*store)->blob_len("phone.a/y").value(), std::nullopt);
  EXPECT_FALSE(append("phone.a/x", 8, "12"));  // up to the share exactly
  EXPECT_TRUE(append("phone.a/x", 10, "1"));
  // Another owner, and the flat folder, have shares of their own.
  EXPECT_FALSE(append("phone.b/x", 0, "1234567890"));
  EXPECT_FALSE(append("z", 0, "1234567890"));
}

// Uploads of one owner that run at once share what is left of its share:
// together they never store more than it, and bytes taken out again (an
// upload rolled back) are room again.
TEST(BlobStoreLimits, ConcurrentUploadsOfAnOwnerShareItsRoom) {
  platform::testing::TempDir dir;
  auto store = FsBlobStore::create(dir.path() / "blobs", platform::real_file_system(), {.max_owner_bytes = 10});
  ASSERT_TRUE(store.has_value());
  auto a = (*store)->begin_append("phone.a/a", 0);
  auto b = (*store)->begin_append("phone.a/b", 0);
  ASSERT_TRUE(a && a->writer && b && b->writer);
  EXPECT_TRUE(a->writer->append(as_bytes(std::string_view("123456"))));
  const auto over = b->writer->append(as_bytes(std::string_view("123456")));
  ASSERT_FALSE(over) << "both would hold 12 bytes of a share of 10";
  EXPECT_TRUE(is_quota_refusal(over.error()));
  EXPECT_FALSE(is_quota_refusal(ProtocolError::io(std::make_error_code(std::errc::no_space_on_device))));
  EXPECT_TRUE(b->writer->append(as_bytes(std::string_view("1234"))));
  a->writer.reset();  // rolled back: its six bytes are room again
  EXPECT_TRUE(b->writer->append(as_bytes(std::string_view("123456"))));
  ASSERT_TRUE(b->writer->finish());
  EXPECT_EQ((*store)->blob_len("phone.a/b").value(), 10u);
  // Another owner is not touched by this one's uploads.
  auto c = (*store)->begin_append("phone.c/c", 0);
  ASSERT_TRUE(c && c->writer);
  EXPECT_TRUE(c->writer->append(as_bytes(std::string_view("1234567890"))));
}

// A blob whose last piece never came is removed once it has lain untouched
// for the expiry: at the next append of its owner, or at the next start.
TEST(BlobStoreLimits, UnfinishedBlobsExpire) {
  platform::testing::TempDir dir;
  using namespace std::chrono_literals;
  auto later = std::make_shared<std::chrono::nanoseconds>(0);
  auto clock = [later] {
    return (std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()) +
            *later)
        .count();
  };
  const BlobLimits limits{.unfinished_expiry = 24h};
  auto store = FsBlobStore::create(dir.path() / "blobs", platform::real_file_system(), limits, clock);
  ASSERT_TRUE(store.has_value());
  auto put = [&](std::string_view key, std::string_view bytes, bool last) {
    auto start = (*store)->begin_append(key, (*store)->blob_len(key).value().value_or(0));
    ASSERT_TRUE(start.has_value());
    ASSERT_TRUE(start->writer->append(as_bytes(bytes)).has_value());
    ASSERT_TRUE(start->writer->finish().has_value());
    if (last) (*store)->mark_complete(key);
  };
  put("p.a/done", "abc", true);
  put("p.a/open", "abc", false);
  put("p.a/grown", "abc", true);
  put("p.a/grown", "def", false);  // appended to again: unfinished until marked
  put("flat", "abc", false);
  *later = 25h;
  put("p.a/new", "x", false);  // the owner's append looks at its blobs
  auto len = [&](std::string_view key) { return (*store)->blob_len(key).value(); };
  EXPECT_EQ(len("p.a/done"), std::optional<std::uint64_t>(3));
  EXPECT_EQ(len("p.a/open"), std::nullopt);
  EXPECT_EQ(len("p.a/grown"), std::nullopt);
  EXPECT_EQ(len("p.a/new"), std::optional<std::uint64_t>(1));
  EXPECT_EQ(len("flat"), std::optional<std::uint64_t>(3)) << "another owner's are left for now";
  // The next start looks at every owner.
  store = FsBlobStore::create(dir.path() / "blobs", platform::real_file_system(), limits, clock);
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(len("flat"), std::nullopt);
  EXPECT_EQ(len("p.a/done"), std::optional<std::uint64_t>(3));
}

TEST(BlobStoreCreate, FailsWhenRootCannotBeMade) {
  platform::testing::TempDir dir;
  write_file(dir.path() / "file", "x");
  auto s = FsBlobStore::create(dir.path() / "file" / "blobs");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().is_io());
}

}  // namespace
}  // namespace velkrin::blob
