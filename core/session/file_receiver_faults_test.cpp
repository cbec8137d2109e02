// A failing disk under the receive side: what the phone is told, byte for
// byte, what the host hears, and what stays on disk for a later resume.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "core/crypto/blake3.h"
#include "core/crypto/random.h"
#include "core/session/receiver_rig.h"
#include "core/session/session_test_util.h"
#include "core/transfer/inbox.h"
#include "core/transfer/sidecar.h"
#include "core/wire/core_message.h"
#include "platform/testing/fault_file_system.h"
#include "platform/testing/links.h"
#include "platform/testing/small_disk.h"

namespace velkrin::session {
namespace {

namespace fs = std::filesystem;
using platform::testing::FaultFileSystem;
using platform::testing::FileStep;
using testkit::ReceiverRig;

constexpr std::uint64_t kMiB = 1048576;
const std::string kDevice = "k3q7m2xw9ttvb4ydn5p8csr6fa";

// A file result written out by hand, so that the check does not lean on the
// encoder under test. Texts here are shorter than 256 bytes.
Bytes result_cbor(const wire::FileId& id, std::uint16_t code, std::optional<std::string> reason,
                  std::optional<std::string> detail) {
  Bytes out{static_cast<std::uint8_t>(0xA2 + (reason ? 1 : 0) + (detail ? 1 : 0))};
  auto text = [&](std::string_view s) {
    if (s.size() < 24) {
      out.push_back(static_cast<std::uint8_t>(0x60 + s.size()));
    } else {
      out.push_back(0x78);
      out.push_back(static_cast<std::uint8_t>(s.size()));
    }
    out.insert(out.end(), s.begin(), s.end());
  };
  text("file_id");
  out.push_back(0x50);
  out.insert(out.end(), id.begin(), id.end());
  text("code");
  if (code < 24) {
    out.push_back(static_cast<std::uint8_t>(code));
  } else if (code < 256) {
    out.insert(out.end(), {0x18, static_cast<std::uint8_t>(code)});
  } else {
    out.insert(out.end(), {0x19, static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)});
  }
  if (reason) {
    text("reason");
    text(*reason);
  }
  if (detail) {
    text("detail");
    text(*detail);
  }
  return out;
}

wire::FileMeta faults_meta_of(std::uint8_t tag, std::string name, std::uint64_t size) {
  wire::FileMeta m;
  m.file_id.fill(tag);
  m.name = std::move(name);
  m.size = size;
  m.mtime_ms = 1700000000000;
  return m;
}

// Data slices for [from, to) with a ChunkHash at every chunk end reached.
void feed(FileReceiver& r, const wire::FileMeta& m, const Bytes& content, std::uint64_t from, std::uint64_t to) {
  for (std::uint64_t off = from; off < to;) {
    const std::uint64_t chunk_end =
        std::min<std::uint64_t>(off - off % wire::kChunkSize + wire::kChunkSize, content.size());
    const std::uint64_t len = std::min<std::uint64_t>({wire::kDataSliceMax, chunk_end - off, to - off});
    r.on_data({m.file_id, off, Bytes(content.begin() + off, content.begin() + off + len)});
    off += len;
    if (off == chunk_end) {
      const std::uint64_t start = (off - 1) / wire::kChunkSize * wire::kChunkSize;
      r.on_chunk_hash(
          {m.file_id, start / wire::kChunkSize, crypto::blake3(ByteView(content).subspan(start, off - start))});
      // As the loop does when the phone waits: the chunk is checked (and
      // recorded) before anything else comes.
      r.settle_checks(true);
    }
  }
}

Bytes file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}

// Fails the n-th step of one kind on partial files with ec, and lets every
// other step pass (those of resume records included). The failure comes late,
// as from a slow disk: the reader has gone on past the slice by then.
FaultFileSystem::Fault fail_nth_on_partial(FileStep step, int n, std::error_code ec) {
  auto count = std::make_shared<std::atomic<int>>(0);
  return [=](FileStep s, const fs::path& path) -> std::error_code {
    if (s == step && path.extension() == ".part" && ++*count == n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return ec;
    }
    return {};
  };
}

struct Case {
  const char* what;
  std::uint64_t size;
  FileStep step;  // write or flush; unused when space_left is set
  int nth;
  std::error_code ec;
  std::optional<std::uint64_t> space_left;  // instead: the disk fills up after this many more bytes
  std::uint8_t frame_type;                  // Cancel 0x27 or FileDone 0x26
  const char* reason;
  std::string detail;
  std::optional<std::uint64_t> resume_at;  // kept for a later offer, resuming here
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class FaultTest : public ::testing::TestWithParam<Case> {};

TEST_P(FaultTest, PhoneHearsTheReasonAndResumableStateStays) {
  const Case& c = GetParam();
  testkit::TempDir dir;
  const fs::path inbox = dir.path() / "inbox";
  const fs::path folder = transfer::partial_folder(inbox, kDevice);
  const Bytes content = crypto::random_bytes(c.size);
  const auto m = faults_meta_of(7, "disk.bin", c.size);
  {
    FaultFileSystem disk;
    if (c.space_left) {
      disk.set_space_left(c.space_left);
    } else {
      disk.set_fault(fail_nth_on_partial(c.step, c.nth, c.ec));
    }
    ReceiverRig rig(inbox, kDevice, disk);
    ASSERT_TRUE(rig->on_offer({wire::TransferId{1}, {m}}));
    feed(*rig, m, content, 0, c.size);
    if (c.frame_type == 0x26) {
      ASSERT_TRUE(rig->on_file_end({m.file_id, c.size, crypto::blake3(content)}));
    }
    auto frames = rig.frames_when(2);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0].type, 0x21);
    EXPECT_EQ(frames[1].type, c.frame_type);
    EXPECT_EQ(frames[1].flags, 0x01);
    EXPECT_EQ(frames[1].payload, result_cbor(m.file_id, 307, c.reason, c.detail));
    // The data the phone sent on before it heard of the failure is for a file
    // no longer known.
    if (c.frame_type == 0x26) {
      EXPECT_EQ(frames.size(), 2u);
    }
    for (std::size_t i = 2; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].type, 0x27);
      EXPECT_EQ(frames[i].payload, result_cbor(m.file_id, 308, std::nullopt, std::nullopt));
    }

    std::optional<SessionEvent> e;
    ASSERT_EQ(rig.events.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(5), e), RecvStatus::item);
    auto* failed = std::get_if<FileFailed>(&*e);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->name, "disk.bin");
    EXPECT_EQ(failed->code, wire::ErrorCode::Io);
    auto outcome = rig.handle->file_outcomes.lookup(m.file_id);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->reason, c.reason);
    EXPECT_EQ(outcome->detail, c.detail);
  }
  // Nothing claims to be the finished file.
  EXPECT_FALSE(fs::exists(inbox / "disk.bin"));
  const fs::path part = transfer::resumable_partial_path(folder, m.file_id);
  EXPECT_EQ(fs::exists(part), c.resume_at.has_value());
  EXPECT_EQ(fs::exists(transfer::sidecar_path(folder, m.file_id)), c.resume_at.has_value());
  if (!c.resume_at) {
    EXPECT_TRUE(fs::is_empty(folder));
    return;
  }
  // A later session without the fault takes the file up where the record says.
  ReceiverRig again(inbox, kDevice);
  ASSERT_TRUE(again->on_offer({wire::TransferId{2}, {m}}));
  auto frames = again.frames();
  ASSERT_EQ(frames.size(), 1u);
  auto accept = wire::decode_accept_body(frames[0].payload);
  ASSERT_TRUE(accept);
  EXPECT_EQ(accept->resume_offset, *c.resume_at);
  const auto last = crypto::blake3(ByteView(content).subspan(*c.resume_at - wire::kChunkSize, wire::kChunkSize));
  EXPECT_EQ(accept->last_chunk_hash, Bytes(last.begin(), last.end()));
  EXPECT_EQ(fs::file_size(part), *c.resume_at);
  feed(*again, m, content, *c.resume_at, c.size);
  ASSERT_TRUE(again->on_file_end({m.file_id, c.size, crypto::blake3(content)}));
  frames = again.frames_when(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].payload, result_cbor(m.file_id, 0, std::nullopt, std::nullopt));
  again.finish();
  EXPECT_EQ(file_bytes(inbox / "disk.bin"), content);
  EXPECT_TRUE(fs::is_empty(folder));
}

// The phone offers a file again while the previous copy is still being
// finished (slowed down at its flush): the new offer's resume must not cut
// the partial file that is about to become the finished file.
TEST(FinishingFile, ANewOfferOfTheSameFileWaitsForItsFinish) {
  testkit::TempDir dir;
  const fs::path inbox = dir.path() / "inbox";
  const Bytes content = crypto::random_bytes(10 * kMiB);
  const auto m = faults_meta_of(9, "race.bin", content.size());
  FaultFileSystem disk;
  disk.set_fault([](FileStep step, const fs::path&) {
    if (step == FileStep::flush) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return std::error_code{};
  });
  ReceiverRig rig(inbox, kDevice, disk);
  ASSERT_TRUE(rig->on_offer({wire::TransferId{1}, {m}}));
  feed(*rig, m, content, 0, content.size());
  ASSERT_TRUE(rig->on_file_end({m.file_id, content.size(), crypto::blake3(content)}));
  ASSERT_TRUE(rig->on_offer({wire::TransferId{2}, {m}}));
  auto frames = rig.frames_when(3);
  ASSERT_EQ(frames.size(), 3u);
  bool done = false, accepted = false;
  for (std::size_t i = 1; i < 3; ++i) {
    if (frames[i].type == 0x26) {
      done = frames[i].payload == result_cbor(m.file_id, 0, std::nullopt, std::nullopt);
    } else if (auto a = wire::decode_accept_body(frames[i].payload)) {
      accepted = a->resume_offset == 0;  // the finished file's record is gone
    }
  }
  EXPECT_TRUE(done);
  EXPECT_TRUE(accepted);
  rig.finish();
  EXPECT_EQ(file_bytes(inbox / "race.bin"), content);
}

// The file id each answer and event of a finished file names, in the order
// they came (the Accepts left out).
struct FinishOrder {
  std::vector<std::pair<wire::FileId, std::uint16_t>> done;  // FileDone: id and code
  std::vector<wire::FileId> events;                          // FileReceived or FileFailed
};

FinishOrder finish_order_of(ReceiverRig& rig, std::size_t accepts, std::size_t files) {
  FinishOrder out;
  auto frames = rig.frames_when(accepts + files);
  for (std::size_t i = accepts; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].type, 0x26);
    if (auto r = wire::decode_file_result_body(frames[i].payload)) {
      out.done.emplace_back(r->file_id, static_cast<std::uint16_t>(r->code));
    }
  }
  std::optional<SessionEvent> e;
  while (out.events.size() < files &&
         rig.events.recv_until(std::chrono::steady_clock::now() + std::chrono::seconds(5), e) == RecvStatus::item) {
    if (auto* ok = std::get_if<FileReceived>(&*e)) out.events.push_back(ok->file_id);
    if (auto* failed = std::get_if<FileFailed>(&*e)) out.events.push_back(failed->file_id);
  }
  return out;
}

// The first file's flush is slow (it waits until the last file's flush has
// begun): the files behind it are flushed meanwhile, yet every answer and
// every event still comes in the order of the FileEnds.
TEST(FinishingFile, AnswersKeepTheOrderOfFileEndsWhileFinishingOverlaps) {
  testkit::TempDir dir;
  const fs::path inbox = dir.path() / "inbox";
  std::vector<wire::FileMeta> metas;
  std::vector<Bytes> contents;
  for (std::uint8_t tag = 1; tag <= 6; ++tag) {
    metas.push_back(faults_meta_of(tag, "f" + std::to_string(tag) + ".bin", 1000u * tag));
    contents.push_back(crypto::random_bytes(1000u * tag));
  }
  const std::string first = transfer::file_id_hex(metas.front().file_id);
  const std::string last = transfer::file_id_hex(metas.back().file_id);
  std::mutex mutex;
  std::condition_variable changed;
  bool last_flushing = false;
  bool overlapped = false;
  FaultFileSystem disk;
  disk.set_fault([&](FileStep step, const fs::path& path) {
    if (step != FileStep::flush) return std::error_code{};
    const std::string name = path.filename().string();
    std::unique_lock lock(mutex);
    if (name.starts_with(last)) {
      last_flushing = true;
      changed.notify_all();
    } else if (name.starts_with(first)) {
      overlapped = changed.wait_for(lock, std::chrono::seconds(5), [&] { return last_flushing; });
    }
    return std::error_code{};
  });
  ReceiverRig rig(inbox, kDevice, disk);
  ASSERT_TRUE(rig->on_offer({wire::TransferId{1}, metas}));
  for (std::size_t i = 0; i < metas.size(); ++i) {
    feed(*rig, metas[i], contents[i], 0, contents[i].size());
    ASSERT_TRUE(rig->on_file_end({metas[i].file_id, contents[i].size(), crypto::blake3(contents[i])}));
  }
  const FinishOrder order = finish_order_of(rig, metas.size(), metas.size());
  rig.finish();
  EXPECT_TRUE(overlapped);
  ASSERT_EQ(order.done.size(), metas.size());
  ASSERT_EQ(order.events.size(), metas.size());
  for (std::size_t i = 0; i < metas.size(); ++i) {
    EXPECT_EQ(order.done[i].first, metas[i].file_id) << i;
    EXPECT_EQ(order.done[i].second, 0) << i;
    EXPECT_EQ(order.events[i], metas[i].file_id) << i;
    EXPECT_EQ(file_bytes(inbox / metas[i].name), contents[i]) << i;
  }
}

// A file whose finishing fails is answered with its failure, and every file
// after it (more of them than there are finishing threads) is still finished.
TEST(FinishingFile, AFailedFinishDoesNotStopTheFilesAfterIt) {
  struct FinishCase {
    const char* what;
    FileStep step;  // failed on the broken files' partial files
    bool wrong_hash;
    std::uint16_t code;
  };
  const FinishCase cases[] = {
      {"failed flush", FileStep::flush, false, 307},
      {"failed move", FileStep::rename, false, 307},
      {"whole-file hash differs", FileStep::open, true, 303},
  };
  for (const FinishCase& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir;
    const fs::path inbox = dir.path() / "inbox";
    std::vector<wire::FileMeta> metas;
    std::vector<Bytes> contents;
    for (std::uint8_t tag = 1; tag <= 10; ++tag) {
      metas.push_back(faults_meta_of(tag, "g" + std::to_string(tag) + ".bin", 700));
      contents.push_back(crypto::random_bytes(700));
    }
    const auto broken = [](std::size_t i) { return i == 0 || i == 4; };
    std::set<std::string> broken_ids{transfer::file_id_hex(metas[0].file_id), transfer::file_id_hex(metas[4].file_id)};
    FaultFileSystem disk;
    if (!c.wrong_hash) {
      disk.set_fault([&](FileStep step, const fs::path& path) {
        if (step == c.step && path.extension() == ".part" &&
            broken_ids.contains(path.filename().string().substr(0, 32))) {
          return std::make_error_code(std::errc::io_error);
        }
        return std::error_code{};
      });
    }
    ReceiverRig rig(inbox, kDevice, disk);
    ASSERT_TRUE(rig->on_offer({wire::TransferId{1}, metas}));
    for (std::size_t i = 0; i < metas.size(); ++i) {
      feed(*rig, metas[i], contents[i], 0, contents[i].size());
      wire::Hash32 hash = crypto::blake3(contents[i]);
      if (c.wrong_hash && broken(i)) hash[0] ^= 1;
      ASSERT_TRUE(rig->on_file_end({metas[i].file_id, contents[i].size(), hash}));
    }
    const FinishOrder order = finish_order_of(rig, metas.size(), metas.size());
    rig.finish();
    ASSERT_EQ(order.done.size(), metas.size());
    for (std::size_t i = 0; i < metas.size(); ++i) {
      EXPECT_EQ(order.done[i].first, metas[i].file_id) << i;
      EXPECT_EQ(order.done[i].second, broken(i) ? c.code : 0) << i;
      if (broken(i)) {
        EXPECT_FALSE(fs::exists(inbox / metas[i].name)) << i;
      } else {
        EXPECT_EQ(file_bytes(inbox / metas[i].name), contents[i]) << i;
      }
    }
  }
}

// A disk that really fills up: a 6 MiB file system of a child process's own
// (skipped where the system or the rights do not allow one). The child sends
// back the frames the phone got, what stayed on disk, and whether the next
// file found room.
TEST(RealDisk, ASmallFilesystemFillsUpWhileWritingALargeFile) {
  testkit::TempDir dir;
  const fs::path mnt = dir.path() / "small";
  fs::create_directories(mnt);
  const Bytes content = crypto::random_bytes(10 * kMiB);
  const Bytes next = crypto::random_bytes(2 * kMiB);
  const auto m = faults_meta_of(3, "big.bin", content.size());
  const auto m_next = faults_meta_of(4, "next.bin", next.size());
  auto report = platform::testing::run_on_small_disk(mnt, 6 * kMiB, [&] {
    Bytes out;
    ReceiverRig rig(mnt / "inbox", kDevice);
    (void)rig->on_offer({wire::TransferId{1}, {m}});
    feed(*rig, m, content, 0, content.size());
    auto frames = rig.frames();
    const fs::path folder = transfer::partial_folder(mnt / "inbox", kDevice);
    std::error_code ec;
    out.push_back(static_cast<std::uint8_t>(frames.size() >= 2 ? frames[1].type : 0));
    out.push_back(fs::exists(transfer::resumable_partial_path(folder, m.file_id), ec) ? 1 : 0);
    out.push_back(fs::exists(transfer::sidecar_path(folder, m.file_id)) ? 1 : 0);
    (void)rig->on_offer({wire::TransferId{2}, {m_next}});
    feed(*rig, m_next, next, 0, next.size());
    (void)rig->on_file_end({m_next.file_id, next.size(), crypto::blake3(next)});
    rig.finish();
    out.push_back(file_bytes(mnt / "inbox" / "next.bin") == next ? 1 : 0);
    if (frames.size() >= 2) append(out, frames[1].payload);
    return out;
  });
  if (!report && (report.error() == std::errc::not_supported || report.error() == std::errc::operation_not_permitted)) {
    GTEST_SKIP() << (report.error() == std::errc::not_supported
                         ? "this system offers a test no small file system of its own"
                         : "no rights to mount a small file system of its own");
  }
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_GE(report->size(), 4u);
  EXPECT_EQ((*report)[0], 0x27);  // Cancel
  EXPECT_EQ((*report)[1], 0);     // the disk stays full: the verified chunk gives way
  EXPECT_EQ((*report)[2], 0);     // with its record
  EXPECT_EQ((*report)[3], 1);     // and the next file has room
  EXPECT_EQ(Bytes(report->begin() + 4, report->end()),
            result_cbor(m.file_id, 307, "no_space", "write: No space left on device"));
}

std::string text_of(const fs::path& p) {
  const Bytes b = file_bytes(p);
  return std::string(b.begin(), b.end());
}

// The resume record grows by one entry per verified chunk, in place, and is
// always the whole record an older reader expects. One that is no longer as
// the receiver left it (changed, removed, a link planted) is written whole
// again, never through a link.
TEST(ResumeRecord, GrowsInPlaceAndIsWrittenWholeWhenChanged) {
  testkit::TempDir dir;
  const fs::path inbox = dir.path() / "inbox";
  const fs::path folder = transfer::partial_folder(inbox, kDevice);
  const Bytes content = crypto::random_bytes(5 * wire::kChunkSize + 1000);
  const auto m = faults_meta_of(4, "grow.bin", content.size());
  std::vector<wire::Hash32> hashes;
  for (std::uint64_t off = 0; off < content.size(); off += wire::kChunkSize) {
    hashes.push_back(crypto::blake3(ByteView(content).subspan(off, std::min(wire::kChunkSize, content.size() - off))));
  }
  const fs::path record = transfer::sidecar_path(folder, m.file_id);
  const auto expect_record = [&](std::size_t n) {
    const std::vector<wire::Hash32> first(hashes.begin(), hashes.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(text_of(record), transfer::encode_sidecar(transfer::sidecar_for(m, first)));
  };
  ReceiverRig rig(inbox, kDevice);
  ASSERT_TRUE(rig->on_offer({wire::TransferId{1}, {m}}));
  EXPECT_FALSE(fs::exists(record)) << "made when data comes";
  feed(*rig, m, content, 0, wire::kChunkSize);
  expect_record(1);
  fs::create_hard_link(record, dir.path() / "seen.json");
  feed(*rig, m, content, wire::kChunkSize, 2 * wire::kChunkSize);
  expect_record(2);
  EXPECT_EQ(text_of(dir.path() / "seen.json"), text_of(record));  // the same file, grown

  std::ofstream(record, std::ios::trunc) << "{}";
  feed(*rig, m, content, 2 * wire::kChunkSize, 3 * wire::kChunkSize);
  expect_record(3);
  fs::remove(record);
  feed(*rig, m, content, 3 * wire::kChunkSize, 4 * wire::kChunkSize);
  expect_record(4);
  fs::remove(record);
  std::ofstream(dir.path() / "outside.json") << "x";
  VELKRIN_SYMLINK_OR_SKIP(dir.path() / "outside.json", record);
  feed(*rig, m, content, 4 * wire::kChunkSize, 5 * wire::kChunkSize);
  expect_record(5);
  EXPECT_FALSE(fs::is_symlink(record));
  EXPECT_EQ(text_of(dir.path() / "outside.json"), "x");

  feed(*rig, m, content, 5 * wire::kChunkSize, content.size());
  expect_record(5);  // not written after the last chunk
  ASSERT_TRUE(rig->on_file_end({m.file_id, content.size(), crypto::blake3(content)}));
  auto frames = rig.frames_when(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].payload, result_cbor(m.file_id, 0, std::nullopt, std::nullopt));
  rig.finish();
  EXPECT_EQ(file_bytes(inbox / "grow.bin"), content);
  EXPECT_FALSE(fs::exists(record));
}

const std::error_code kNoSpace = std::make_error_code(std::errc::no_space_on_device);
const std::error_code kIoError = std::make_error_code(std::errc::io_error);
// The system's own words for these (the phone is told them as they are).
const std::string kNoSpaceText = kNoSpace.message();
const std::string kIoErrorText = kIoError.message();

// Holds the flush of the files whose partial names begin with one id until
// let go, and says when one has begun.
struct HeldFlush {
  explicit HeldFlush(std::string id) : id_hex(std::move(id)) {}
  std::string id_hex;
  std::mutex mutex;
  std::condition_variable changed;
  bool flushing = false;  // guarded by mutex
  bool let_go = false;    // guarded by mutex

  std::error_code step(FileStep step, const fs::path& path) {
    if (step != FileStep::flush || !path.filename().string().starts_with(id_hex)) return {};
    std::unique_lock lock(mutex);
    flushing = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return let_go; });
    return {};
  }
  bool wait_flushing() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return flushing; });
  }
  void release() {
    std::lock_guard lock(mutex);
    let_go = true;
    changed.notify_all();
  }
};

// Partial files of earlier sessions, as a resume leaves them: the partial
// file and its record, last written `age` ago.
void plant_partial(const fs::path& folder, std::uint8_t tag, std::size_t bytes, std::chrono::hours age) {
  wire::FileId id;
  id.fill(tag);
  const std::string hex = transfer::file_id_hex(id);
  fs::create_directories(folder);
  for (const auto& [name, size] : {std::pair{hex + ".part", bytes}, std::pair{hex + ".json", std::size_t{40}}}) {
    std::ofstream(folder / name, std::ios::binary) << std::string(size, 'p');
    fs::last_write_time(folder / name, fs::file_time_type::clock::now() - age);
  }
}

// A file that came whole is being finished (its time already set to the
// phone's, months back) when the next file finds the disk full: the prune
// that follows leaves it, and it is stored.
TEST(FinishingFile, IsNotPrunedWhenTheNextFileFindsTheDiskFull) {
  testkit::TempDir dir;
  const fs::path inbox = dir.path() / "inbox";
  const Bytes a = crypto::random_bytes(1000);
  const Bytes b = crypto::random_bytes(2000);
  auto ma = faults_meta_of(1, "a.bin", a.size());
  ma.mtime_ms = 1680000000000;  // March 2023
  const auto mb = faults_meta_of(2, "b.bin", b.size());
  const std::string b_hex = transfer::file_id_hex(mb.file_id);
  HeldFlush held{transfer::file_id_hex(ma.file_id)};
  FaultFileSystem disk;
  disk.set_fault([&](FileStep step, const fs::path& path) -> std::error_code {
    if (step == FileStep::write && path.filename().string().starts_with(b_hex)) return kNoSpace;
    return held.step(step, path);
  });
  ReceiverRig rig(inbox, kDevice, disk);
  ASSERT_TRUE(rig->on_offer({wire::TransferId{1}, {ma, mb}}));
  feed(*rig, ma, a, 0, a.size());
  ASSERT_TRUE(rig->on_file_end({ma.file_id, a.size(), crypto::blake3(a)}));
  ASSERT_TRUE(held.wait_flushing());
  rig->on_data({mb.file_id, 0, b});
  held.release();
  auto frames = rig.frames_when(4);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[2].type, 0x27);
  EXPECT_EQ(frames[2].payload, result_cbor(mb.file_id, 307, "no_space", "write: " + kNoSpaceText));
  EXPECT_EQ(frames[3].type, 0x26);
  EXPECT_EQ(frames[3].payload, result_cbor(ma.file_id, 0, std::nullopt, std::nullopt));
  rig.finish();
  EXPECT_EQ(file_bytes(inbox / "a.bin"), a);
}

// A disk that stays full: the partial files that stand between it and the
// next file give way, the failed file's first, then the oldest, never a file
// being finished; the next file is then received.
TEST(FullDisk, PartialFilesGiveWayForTheNextFile) {
  testkit::TempDir dir;
  const fs::path inbox = dir.path() / "inbox";
  const fs::path folder = transfer::partial_folder(inbox, kDevice);
  plant_partial(folder, 0x31, 300000, std::chrono::hours(72));
  plant_partial(folder, 0x32, 200000, std::chrono::hours(24));
  const Bytes a = crypto::random_bytes(1000);
  const Bytes big = crypto::random_bytes(10 * kMiB);
  const Bytes next = crypto::random_bytes(5000);
  auto ma = faults_meta_of(1, "a.bin", a.size());
  ma.mtime_ms = 1680000000000;
  const auto mbig = faults_meta_of(2, "big.bin", big.size());
  const auto mnext = faults_meta_of(3, "next.bin", next.size());
  HeldFlush held{transfer::file_id_hex(ma.file_id)};
  FaultFileSystem disk;
  disk.set_fault([&](FileStep step, const fs::path& path) { return held.step(step, path); });
  ReceiverRig rig(inbox, kDevice, disk);
  ASSERT_TRUE(rig->on_offer({wire::TransferId{1}, {ma, mbig}}));
  feed(*rig, ma, a, 0, a.size());
  ASSERT_TRUE(rig->on_file_end({ma.file_id, a.size(), crypto::blake3(a)}));
  ASSERT_TRUE(held.wait_flushing());
  disk.set_space_left(wire::kChunkSize + wire::kChunkSize / 2);
  feed(*rig, mbig, big, 0, big.size());
  // The failure is told at the file's next message at the latest.
  ASSERT_TRUE(rig->on_file_end({mbig.file_id, big.size(), crypto::blake3(big)}));
  held.release();
  auto frames = rig.frames_when(4);
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(frames[2].type, 0x27);
  EXPECT_EQ(frames[2].payload, result_cbor(mbig.file_id, 307, "no_space", "write: " + kNoSpaceText));
  // What the disk had to give, the file being finished left alone.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.insert(e.path().filename().string());
  EXPECT_TRUE(left.empty() || (left.size() == 1 && left.begin()->starts_with(held.id_hex)))
      << fmt::format("{}", fmt::join(left, " "));

  ASSERT_TRUE(rig->on_offer({wire::TransferId{2}, {mnext}}));
  feed(*rig, mnext, next, 0, next.size());
  ASSERT_TRUE(rig->on_file_end({mnext.file_id, next.size(), crypto::blake3(next)}));
  rig.finish();
  EXPECT_EQ(file_bytes(inbox / "a.bin"), a);
  EXPECT_EQ(file_bytes(inbox / "next.bin"), next);
  frames = rig.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().payload, result_cbor(mnext.file_id, 0, std::nullopt, std::nullopt));
}

INSTANTIATE_TEST_SUITE_P(
    Disk, FaultTest,
    ::testing::Values(Case{"full disk while writing a large file", 10 * kMiB, FileStep::write, 20, kNoSpace,
                           std::nullopt, 0x27, "no_space", "write: " + kNoSpaceText, wire::kChunkSize},
                      // A disk that stays full takes the file's partial
                      // back: the next files need the room more than a resume.
                      Case{"disk filling up in the middle of a write",
                           10 * kMiB,
                           FileStep::write,
                           0,
                           {},
                           wire::kChunkSize + wire::kChunkSize / 2,
                           0x27,
                           "no_space",
                           "write: " + kNoSpaceText,
                           std::nullopt},
                      Case{"i/o failure while writing a small file", 1 * kMiB, FileStep::write, 2, kIoError,
                           std::nullopt, 0x27, "io_error", "write: " + kIoErrorText, std::nullopt},
                      Case{"full disk at the flush of a large file", 10 * kMiB, FileStep::flush, 1, kNoSpace,
                           std::nullopt, 0x26, "no_space", kNoSpaceText, 2 * wire::kChunkSize},
                      Case{"full disk at the flush of a small file", 1 * kMiB, FileStep::flush, 1, kNoSpace,
                           std::nullopt, 0x26, "no_space", kNoSpaceText, std::nullopt},
                      Case{"quota at the flush of a small file", 3000, FileStep::flush, 1,
                           platform::testing::quota_exceeded_error(), std::nullopt, 0x26, "no_space",
                           platform::testing::quota_exceeded_error().message(), std::nullopt}),
    [](const auto& info) {
      std::string n = info.param.what;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

}  // namespace
}  // namespace velkrin::session
