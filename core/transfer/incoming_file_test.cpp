#include "core/transfer/incoming_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/crypto/random.h"
#include "core/transfer/sidecar.h"

namespace velkrin::transfer {
namespace {

class IncomingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velkrin-incoming-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    inbox_ = dir_ / "inbox";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file with all its bytes written and its single chunk verified.
  std::unique_ptr<IncomingFile> written(const Bytes& content, bool resumable) {
    auto f = std::make_unique<IncomingFile>();
    f->meta.file_id[0] = 1;
    f->meta.name = "report.pdf";
    f->meta.size = content.size();
    f->inbox = inbox_;
    const fs::path folder = partial_folder(inbox_, "PHONE");
    f->partial_path = resumable ? resumable_partial_path(folder, f->meta.file_id) : fresh_partial_path(folder, f->meta.file_id);
    if (resumable) {
      f->resumable = true;
      f->sidecar_path = sidecar_path(folder, f->meta.file_id);
    }
    EXPECT_TRUE(write_data(*f, content));
    f->chunk_hashes.push_back(f->chunk_hasher.finish());
    if (resumable) {
      EXPECT_TRUE(write_sidecar(f->sidecar_path, sidecar_for(f->meta, f->chunk_hashes)));
    }
    return f;
  }

  fs::path dir_;
  fs::path inbox_;
};

TEST_F(IncomingFileTest, FullDiskKeepsAResumableFileAndDropsASmallOne) {
  const Bytes content = crypto::random_bytes(3000);
  for (bool resumable : {true, false}) {
    SCOPED_TRACE(resumable);
    auto f = written(content, resumable);
    f->faults = [](std::string_view step) {
      return step == "flush" ? std::make_error_code(std::errc::no_space_on_device) : std::error_code{};
    };
    auto r = finish_received_file(*f, content.size(), crypto::blake3(content));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().numeric_code(), 307);
    EXPECT_EQ(r.error().reason(), "no_space");
    const fs::path part = f->partial_path, side = f->sidecar_path;
    f.reset();
    EXPECT_EQ(fs::exists(part), resumable);
    if (resumable) {
      EXPECT_TRUE(fs::exists(side));
    }
    EXPECT_FALSE(fs::exists(inbox_ / "report.pdf"));
    fs::remove(part);
    if (resumable) fs::remove(side);
  }
}

TEST_F(IncomingFileTest, WriteFailureIsAnIoFailureWithItsReason) {
  auto f = written(Bytes(10, 1), false);
  f->faults = [](std::string_view) { return std::make_error_code(std::errc::no_space_on_device); };
  auto w = write_data(*f, Bytes(5, 2));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().reason(), "no_space");
  EXPECT_TRUE(w.error().detail().starts_with("write: "));
  EXPECT_EQ(f->received, 10u);
}

TEST_F(IncomingFileTest, FailedRenameLeavesNoEmptyFinalFile) {
  const Bytes content = crypto::random_bytes(100);
  auto f = written(content, true);
  f->faults = [](std::string_view step) {
    return step == "rename" ? std::make_error_code(std::errc::io_error) : std::error_code{};
  };
  auto r = finish_received_file(*f, content.size(), crypto::blake3(content));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().numeric_code(), 307);
  EXPECT_FALSE(fs::exists(inbox_ / "report.pdf"));
  EXPECT_TRUE(fs::exists(f->partial_path));  // resumable: kept for a later offer
  EXPECT_TRUE(fs::exists(f->sidecar_path));
}

TEST_F(IncomingFileTest, ARefusedFinalPathRemovesEvenAResumableFile) {
  // The received name's folder became a link after the offer: the move is
  // refused, nothing lands outside, and the partial state goes (a later
  // attempt would meet the same link).
  const Bytes content = crypto::random_bytes(100);
  auto f = written(content, true);
  f->meta.name = "sub/report.pdf";
  fs::create_directories(dir_ / "outside");
  fs::create_directory_symlink(dir_ / "outside", inbox_ / "sub");
  auto r = finish_received_file(*f, content.size(), crypto::blake3(content));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().numeric_code(), 307);
  EXPECT_EQ(r.error().reason(), "symlink_in_path");
  EXPECT_TRUE(fs::is_empty(dir_ / "outside"));
  EXPECT_FALSE(fs::exists(f->partial_path));
  EXPECT_FALSE(fs::exists(f->sidecar_path));
}

TEST_F(IncomingFileTest, ShortFileOrWrongSizeFailsWith309AndRemovesEverything) {
  const Bytes content = crypto::random_bytes(100);
  auto f = written(content, true);
  auto r = finish_received_file(*f, content.size() + 1, crypto::blake3(content));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().numeric_code(), 309);
  EXPECT_EQ(r.error().message(), "file end before all data");
  EXPECT_FALSE(r.error().reason());
  EXPECT_FALSE(fs::exists(f->partial_path));
  EXPECT_FALSE(fs::exists(f->sidecar_path));
}

}  // namespace
}  // namespace velkrin::transfer
