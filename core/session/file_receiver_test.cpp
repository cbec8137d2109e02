/*
 * Exercises the receiving side of a file transfer session, with the test playing the phone against
 * a running rig. A test offers files, reads an Accept or a refusal for them in offer order,
 * streams Data and ChunkHash frames, ends with FileEnd or Cancel, then compares the reply frame,
 * the session event and the folders on disk. Replies arrive on one stream, so a reply left unread
 * would be taken for the next one. The session works alongside the test, so disk checks come after
 * a reply, an event, the close or a polling loop.
 */
#include "core/session/file_receiver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/crypto/blake3.h"
#include "core/session/session_test_util.h"
#include "core/transfer/inbox.h"
#include "core/wire/core_message.h"
#include "platform/testing/links.h"

namespace velkrin::session {
namespace {

namespace fs = std::filesystem;
using testkit::next_of;
using testkit::SessionRig;
using wire::ErrorCode;
using wire::Frame;

// Only the first id byte is set from the tag, so files in one offer need different tags. Offering
// the same meta again names the same file, which the resume tests build on.
wire::FileMeta meta_of(std::uint8_t tag, std::string name, std::uint64_t size) {
  wire::FileMeta m;
  m.file_id[0] = tag;
  m.name = std::move(name);
  m.size = size;
  m.mtime_ms = 1700000000000;
  return m;
}

struct ReceiveTest : ::testing::Test {
  void SetUp() override { rig.start(); }

  fs::path inbox() const { return rig.config.inbox; }
  // Partial files sit in a folder of their own per sending device, found from the phone's public
  // key.
  fs::path partial_dir() {
    return transfer::partial_folder(inbox(), identity::device_id_text_for_key(rig.phone_keys.public_key));
  }
  // The transfer id is fixed at 9, so a repeated offer reuses it. Tests that need separate
  // transfers encode their own Offer.
  void offer(const std::vector<wire::FileMeta>& files) { rig.phone.send(wire::encode_offer(wire::TransferId{9}, files)); }
  // Fatal ASSERTs need a void function, so a failure here is recorded and a default result
  // returned. A wrong type does not stop the decoding, so the caller's checks on code and id still
  // run.
  wire::FileResult read_result(std::uint8_t type) {
    auto f = rig.phone.read();
    EXPECT_TRUE(f);
    if (!f) return {};
    EXPECT_EQ(f->type, type);
    auto r = wire::decode_file_result_body(f->payload);
    EXPECT_TRUE(r);
    return r ? *r : wire::FileResult{};
  }
  // Prints the frame type when decoding fails, which shows whether a refusal came where an Accept
  // was expected.
  wire::Accept read_accept() {
    auto f = rig.phone.read();
    EXPECT_TRUE(f);
    auto a = wire::decode_accept_body(f->payload);
    EXPECT_TRUE(a) << int(f->type);
    return a ? *a : wire::Accept{};
  }
  // Sends bytes [from, content.size()) in Data slices with a ChunkHash at every chunk end.
  void send_content(const wire::FileMeta& m, const Bytes& content, std::uint64_t from = 0) {
    // Slices never cross a chunk end. With chunks of 100, slices of 40 and 250 bytes, chunk 0 goes
    // out as 40, 40 and 20, then its hash, and the last chunk as 40 and 10 with a hash over 50
    // bytes. Empty content sends nothing. When resuming, content must still be the whole file,
    // since offsets and hashes index into it.
    for (std::uint64_t off = from; off < content.size();) {
      const std::uint64_t chunk_end =
          std::min<std::uint64_t>(off - off % wire::kChunkSize + wire::kChunkSize, content.size());
      const std::uint64_t len = std::min<std::uint64_t>(wire::kDataSliceMax, chunk_end - off);
      rig.phone.send(wire::encode_data(m.file_id, off, ByteView(content).subspan(off, len)));
      off += len;
      if (off == chunk_end) {
        // The 1 is taken off because off already stands at the chunk's end: with chunks of 100,
        // off 100 gives (99 / 100) * 100 = 0, where 100 / 100 would name the next chunk. It also
        // finds the start of a short last chunk.
        const std::uint64_t start = (off - 1) / wire::kChunkSize * wire::kChunkSize;
        rig.phone.send(wire::encode_chunk_hash(
            {m.file_id, start / wire::kChunkSize, crypto::blake3(ByteView(content).subspan(start, off - start))}));
      }
    }
  }
  // Binary mode keeps line endings as stored. A file that cannot be opened reads as empty, so it
  // shows up as a content mismatch.
  static Bytes file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), {});
  }

  SessionRig rig;
};

TEST_F(ReceiveTest, SmallEmptyAndCollidingFilesAreStored) {
  fs::create_directories(inbox());
  // Both the plain name and the first numbered one are taken, so the received file has to go on to
  // "photo (2).jpg".
  std::ofstream(inbox() / "photo.jpg") << "old";
  std::ofstream(inbox() / "photo (1).jpg") << "old";
  const Bytes content = crypto::random_bytes(1048576 + 17);
  const auto a = meta_of(1, "photo.jpg", content.size());
  const auto empty = meta_of(2, "sub/empty.txt", 0);
  offer({a, empty});
  EXPECT_EQ(read_accept().resume_offset, 0u);
  EXPECT_EQ(read_accept().file_id, empty.file_id);
  send_content(a, content);
  // The small file's partial file carries a random suffix and no record. It
  // is made at the first Data, which the reader may not have reached yet.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The error_code overloads keep a folder that does not exist yet from throwing; missing and
  // empty both count as not yet.
  const auto none_yet = [&] {
    std::error_code ec;
    return !fs::exists(partial_dir(), ec) || fs::is_empty(partial_dir(), ec);
  };
  while (none_yet() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Without this flag an empty folder would skip the loop and its checks would pass unseen.
  bool saw_partial = false;
  for (auto& e : fs::directory_iterator(partial_dir())) {
    saw_partial = true;
    EXPECT_EQ(e.path().extension(), ".part");
    // 54 characters in all: 5 for ".part" and 49 before it, random suffix included.
    EXPECT_EQ(e.path().filename().string().size(), 32u + 1 + 16 + 5);
  }
  EXPECT_TRUE(saw_partial);
  // Held back until the partial file has been seen, because finishing the file takes it out of the
  // partial folder.
  rig.phone.send(wire::encode_file_end({a.file_id, content.size(), crypto::blake3(content)}));
  EXPECT_EQ(read_result(0x26).code, ErrorCode::Ok);
  auto got = next_of<FileReceived>(rig.events());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->path, inbox() / "photo (2).jpg");
  EXPECT_EQ(file_bytes(got->path), content);

  // An empty file needs no Data or ChunkHash: a FileEnd with size 0 and the hash of no bytes
  // completes it. Its "sub" folder is not made by the test, so the receiver has to create it.
  rig.phone.send(wire::encode_file_end({empty.file_id, 0, crypto::blake3({})}));
  EXPECT_EQ(read_result(0x26).code, ErrorCode::Ok);
  auto e = next_of<FileReceived>(rig.events());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->path, inbox() / "sub" / "empty.txt");
  EXPECT_EQ(fs::file_size(e->path), 0u);
  EXPECT_TRUE(fs::is_empty(partial_dir()));
}

TEST_F(ReceiveTest, TheFirstDataOfAnOfferIsReportedOnceForWhicheverFileShowsIt) {
  std::mutex m;
  std::vector<FirstDataReport> reports;
  // Set before the Offer so that no report can be missed. The hook and the test body both touch
  // reports, so both take the lock.
  rig.session().first_data_hook.set([&](const FirstDataReport& r) {
    std::lock_guard lock(m);
    reports.push_back(r);
  });
  const Bytes one{0x41}, two{0x42, 0x43};
  const auto a = meta_of(1, "a.txt", one.size());
  const auto b = meta_of(2, "b.txt", two.size());
  offer({a, b});
  read_accept();
  read_accept();
  // The second file goes first, so the report has to name b.txt. The data of a.txt follows and
  // must not add another report.
  for (const auto& [meta, content] : {std::pair{b, two}, std::pair{a, one}}) {
    send_content(meta, content);
    rig.phone.send(wire::encode_file_end({meta.file_id, content.size(), crypto::blake3(content)}));
    EXPECT_EQ(read_result(0x26).code, ErrorCode::Ok);
    EXPECT_TRUE(next_of<FileReceived>(rig.events()));
  }
  std::lock_guard lock(m);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].label, "b.txt");
  EXPECT_EQ(reports[0].file_id, b.file_id);
  EXPECT_EQ(reports[0].transfer_id, wire::TransferId{9});
  // The index is the file's place in the Offer counted from 0, not the order in which data
  // arrived.
  EXPECT_EQ(reports[0].file_index, 1u);
  EXPECT_EQ(reports[0].file_count, 2u);
  EXPECT_GE(reports[0].elapsed, Clock::duration::zero());
}

// Offers the phone gives up before any data leave no start behind, and the
// next Offer's first data is still reported, once.
TEST_F(ReceiveTest, OffersGivenUpBeforeAnyDataReportNothing) {
  std::mutex m;
  std::vector<FirstDataReport> reports;
  rig.session().first_data_hook.set([&](const FirstDataReport& r) {
    std::lock_guard lock(m);
    reports.push_back(r);
  });
  // Each round uses its own file and transfer id, 100 to 119, so none is mistaken for transfer 9
  // below. Waiting for FileFailed makes sure the Cancel was handled before the next Offer. The
  // Cancel gets no reply frame, so the next frame read is the next Accept.
  for (std::uint8_t i = 0; i < 20; ++i) {
    const auto given_up = meta_of(static_cast<std::uint8_t>(100 + i), "x" + std::to_string(i) + ".txt", 5);
    const std::vector<wire::FileMeta> files{given_up};
    rig.phone.send(wire::encode_offer(wire::TransferId{static_cast<std::uint8_t>(100 + i)}, files));
    read_accept();
    rig.phone.send(wire::encode_cancel({given_up.file_id, ErrorCode::Cancelled, std::nullopt, std::nullopt}));
    ASSERT_TRUE(next_of<FileFailed>(rig.events()));
  }
  const Bytes one{0x41};
  const auto a = meta_of(1, "a.txt", one.size());
  offer({a});
  read_accept();
  send_content(a, one);
  rig.phone.send(wire::encode_file_end({a.file_id, one.size(), crypto::blake3(one)}));
  EXPECT_EQ(read_result(0x26).code, ErrorCode::Ok);
  EXPECT_TRUE(next_of<FileReceived>(rig.events()));
  std::lock_guard lock(m);
  // Exactly one report, so none of the 20 abandoned offers added its own.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].file_id, a.file_id);
  EXPECT_EQ(reports[0].transfer_id, wire::TransferId{9});
}

// Small files have their partial files made ahead of their Data. Those the
// phone gives up on, and those it never gets to before it leaves, leave none
// behind; those it sends are stored whole.
TEST_F(ReceiveTest, PartialFilesMadeAheadNeverOutliveTheirFiles) {
  std::vector<wire::FileMeta> metas;
  std::vector<Bytes> contents;
  // Sizes run from 1000 to 1029 and the tags from 40 to 69, so ids, names and lengths all differ.
  for (std::uint8_t i = 0; i < 30; ++i) {
    contents.push_back(crypto::random_bytes(1000 + i));
    metas.push_back(
        meta_of(static_cast<std::uint8_t>(40 + i), "s" + std::to_string(i) + ".bin", contents.back().size()));
  }
  offer(metas);
  for (std::size_t i = 0; i < metas.size(); ++i) EXPECT_EQ(read_accept().file_id, metas[i].file_id);
  rig.phone.send(wire::encode_cancel({metas[0].file_id, ErrorCode::Cancelled, std::nullopt, std::nullopt}));
  ASSERT_TRUE(next_of<FileFailed>(rig.events()));
  // File 0 was cancelled, files 1 to 5 are sent in full, and files 6 to 29 stay accepted but
  // unsent until the session closes.
  for (std::size_t i = 1; i < 6; ++i) {
    send_content(metas[i], contents[i]);
    rig.phone.send(wire::encode_file_end({metas[i].file_id, contents[i].size(), crypto::blake3(contents[i])}));
    EXPECT_EQ(read_result(0x26).code, ErrorCode::Ok);
    auto got = next_of<FileReceived>(rig.events());
    ASSERT_TRUE(got);
    EXPECT_EQ(file_bytes(got->path), contents[i]);
  }
  // The 24 unsent files are still open here, so the folder is checked only after the session has
  // closed.
  close_session(rig.session());
  ASSERT_TRUE(rig.closed());
  EXPECT_TRUE(fs::is_empty(partial_dir()));
}

// A phone keeps only so many files open at once; the rest are refused as
// busy. A file offered and never sent leaves nothing on disk.
TEST_F(ReceiveTest, OpenFilesAreBoundedAndNothingIsWrittenUntilDataComes) {
  std::vector<wire::FileMeta> metas;
  // Two more than the limit, so the last two must be refused.
  for (std::size_t i = 0; i < kMaxOpenFiles + 2; ++i) {
    // Above one chunk: resumable, with a partial file and a record of its own.
    auto m = meta_of(0x77, "big" + std::to_string(i) + ".bin", wire::kChunkSize + 100);
    // The first id byte is the same for all, so the index is spread over the next two to keep ids
    // distinct past 256 files: 300 becomes 44 and 1.
    m.file_id[1] = static_cast<std::uint8_t>(i);
    m.file_id[2] = static_cast<std::uint8_t>(i >> 8);
    metas.push_back(m);
  }
  offer(metas);
  for (std::size_t i = 0; i < kMaxOpenFiles; ++i) ASSERT_EQ(read_accept().file_id, metas[i].file_id) << i;
  for (std::size_t i = kMaxOpenFiles; i < metas.size(); ++i) {
    // A refusal takes the Accept's place in the reply stream and also raises a FileFailed event.
    const auto refused = read_result(0x22);
    EXPECT_EQ(refused.file_id, metas[i].file_id);
    EXPECT_EQ(refused.code, ErrorCode::Busy);
    const auto failed = next_of<FileFailed>(rig.events());
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->code, ErrorCode::Busy);
  }
  // A file that ends frees its place.
  rig.phone.send(wire::encode_cancel({metas[1].file_id, ErrorCode::Cancelled, std::nullopt, std::nullopt}));
  // Waiting for this event before offering again makes sure the place is already free.
  const auto cancelled = next_of<FileFailed>(rig.events());
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->code, ErrorCode::Cancelled);
  // A file refused as busy can be offered again later; this one takes the place of metas[1].
  offer({metas[kMaxOpenFiles]});
  EXPECT_EQ(read_accept().file_id, metas[kMaxOpenFiles].file_id);
  // Only the file that had data has a partial file (kept for its resume).
  const Bytes some = crypto::random_bytes(1000);
  rig.phone.send(wire::encode_data(metas[0].file_id, 0, some));
  close_session(rig.session());
  ASSERT_TRUE(rig.closed());
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(partial_dir())) left.push_back(e.path());
  // One entry means the partial file has no record beside it: no ChunkHash was sent, so no chunk
  // was verified. The 1000 bytes are kept all the same.
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], transfer::resumable_partial_path(partial_dir(), metas[0].file_id));
  EXPECT_EQ(file_bytes(left[0]), some);
}

TEST_F(ReceiveTest, BadNamesAreRejectedAndNothingLeavesTheInbox) {
  fs::create_directories(inbox() / "real");
  // One link leads to a folder inside the inbox, the other to the rig's own folder. Both are
  // refused, so what counts is a link in the path, not where it leads.
  VELKRIN_SYMLINK_OR_SKIP(inbox() / "real", inbox() / "link");
  VELKRIN_SYMLINK_OR_SKIP(rig.dir.path(), inbox() / "out");
  struct Case {
    const char* name;
    ErrorCode code;
    std::optional<std::string> reason;
  };
  // Names that break the naming rules give MalformedFrame without a reason, while links found on
  // disk give Io with one. The upper-case entry shows that the reserved folder is matched
  // regardless of case, and CON stays a reserved device name on Windows even with an extension.
  const Case cases[] = {
      {"a/../b", ErrorCode::MalformedFrame, std::nullopt},
      {"/etc/passwd", ErrorCode::MalformedFrame, std::nullopt},
      {"CON.txt", ErrorCode::MalformedFrame, std::nullopt},
      {".VELKRIN-PARTIAL/x", ErrorCode::MalformedFrame, std::nullopt},
      {".velkrin-partial", ErrorCode::MalformedFrame, std::nullopt},
      {"link/x.txt", ErrorCode::Io, "symlink_in_path"},
      {"out/x.txt", ErrorCode::Io, "symlink_in_path"},
  };
  std::vector<wire::FileMeta> files;
  std::uint8_t tag = 1;
  for (const Case& c : cases) files.push_back(meta_of(tag++, c.name, 3));
  files.push_back(meta_of(tag++, ".velkrin-partialx", 3));  // only the exact folder is reserved
  // Good and bad names share one Offer, so each file must be answered by itself: seven refusals,
  // then one Accept.
  offer(files);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto r = read_result(0x22);
    EXPECT_EQ(r.file_id, files[i].file_id);
    EXPECT_EQ(r.code, cases[i].code);
    EXPECT_EQ(r.reason, cases[i].reason);
    auto failed = next_of<FileFailed>(rig.events());
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->name, cases[i].name);
  }
  EXPECT_EQ(read_accept().file_id, files.back().file_id);
  // files[5] is "link/x.txt"; its reason is also kept in the session's outcomes, not just sent to
  // the phone.
  EXPECT_EQ(rig.session().file_outcomes.lookup(files[5].file_id)->reason, "symlink_in_path");
  // Had a link been followed, x.txt would have turned up in one of these two folders.
  EXPECT_FALSE(fs::exists(rig.dir.path() / "x.txt"));
  EXPECT_TRUE(fs::is_empty(inbox() / "real"));
}

TEST_F(ReceiveTest, WrongChunkHashCancelsWith302) {
  const Bytes content = crypto::random_bytes(1000);
  const auto m = meta_of(3, "a.bin", content.size());
  offer({m});
  read_accept();
  // Sent by hand because send_content would add the right hash. The 1000 bytes are the whole of
  // chunk 0.
  rig.phone.send(wire::encode_data(m.file_id, 0, content));
  rig.phone.send(wire::encode_chunk_hash({m.file_id, 0, crypto::blake3(to_bytes("other"))}));
  auto r = read_result(0x27);
  EXPECT_EQ(r.code, ErrorCode::ChunkHashMismatch);
  EXPECT_FALSE(r.reason);
  auto failed = next_of<FileFailed>(rig.events());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code, ErrorCode::ChunkHashMismatch);
  // A small file cannot resume, so its partial file is deleted on failure, unlike that of a file
  // above one chunk.
  EXPECT_TRUE(fs::is_empty(partial_dir()));
  // The file is gone: its FileEnd is answered 308.
  rig.phone.send(wire::encode_file_end({m.file_id, content.size(), crypto::blake3(content)}));
  EXPECT_EQ(read_result(0x26).code, ErrorCode::UnknownFile);
}

TEST_F(ReceiveTest, OutOfOrderFramesFailTheFile) {
  const auto m = meta_of(4, "b.bin", 10 * 1048576);
  offer({m});
  read_accept();
  const Bytes ten(10, 1);
  // The first Data must start at 0; starting at 5 would leave a gap.
  rig.phone.send(wire::encode_data(m.file_id, 5, ten));
  EXPECT_EQ(read_result(0x27).code, ErrorCode::BadOffset);
  ASSERT_TRUE(next_of<FileFailed>(rig.events()));
  // A failed file may be offered again under the same id, once its failure has been reported.
  offer({m});
  read_accept();
  rig.phone.send(wire::encode_chunk_hash({m.file_id, 1, {}}));  // index 1 before index 0
  EXPECT_EQ(read_result(0x27).code, ErrorCode::BadOffset);
  ASSERT_TRUE(next_of<FileFailed>(rig.events()));
  rig.phone.send(wire::encode_data(m.file_id, 0, ten));  // no longer known
  EXPECT_EQ(read_result(0x27).code, ErrorCode::UnknownFile);
}

TEST_F(ReceiveTest, LargeFileResumesAfterCancelFromItsVerifiedChunks) {
  const Bytes content = crypto::random_bytes(10 * 1048576);
  const auto m = meta_of(5, "big.bin", content.size());
  offer({m});
  EXPECT_EQ(read_accept().resume_offset, 0u);
  // Two chunks and a bit of the third, then the phone gives up.
  send_content(m, Bytes(content.begin(), content.begin() + 2 * wire::kChunkSize));
  rig.phone.send(
      wire::encode_data(m.file_id, 2 * wire::kChunkSize, ByteView(content).subspan(2 * wire::kChunkSize, 200000)));
  rig.phone.send(wire::encode_cancel({m.file_id, ErrorCode::Cancelled, std::nullopt, std::nullopt}));
  auto failed = next_of<FileFailed>(rig.events());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code, ErrorCode::Cancelled);
  const fs::path part = transfer::resumable_partial_path(partial_dir(), m.file_id);
  // Unlike a small file, a cancelled large one keeps its partial file and record for a later
  // Offer.
  EXPECT_TRUE(fs::exists(part));
  EXPECT_TRUE(fs::exists(transfer::sidecar_path(partial_dir(), m.file_id)));

  offer({m});
  auto acc = read_accept();
  // The 200000 bytes of the third chunk had no hash to confirm them, so they do not count and must
  // be sent again.
  EXPECT_EQ(acc.resume_offset, 2 * wire::kChunkSize);
  ASSERT_TRUE(acc.last_chunk_hash);
  // The Accept carries the hash of the last verified chunk alone, here the one at index 1, not of
  // everything received so far.
  const auto second = crypto::blake3(ByteView(content).subspan(wire::kChunkSize, wire::kChunkSize));
  EXPECT_EQ(*acc.last_chunk_hash, Bytes(second.begin(), second.end()));
  // The unverified tail is already cut off when the Accept arrives, so new data continues right at
  // the resume offset.
  EXPECT_EQ(fs::file_size(part), 2 * wire::kChunkSize);
  send_content(m, content, acc.resume_offset);
  // The final hash covers the whole file, including the two chunks kept from the first attempt.
  rig.phone.send(wire::encode_file_end({m.file_id, content.size(), crypto::blake3(content)}));
  EXPECT_EQ(read_result(0x26).code, ErrorCode::Ok);
  auto got = next_of<FileReceived>(rig.events());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->resumed_from, 2 * wire::kChunkSize);
  EXPECT_EQ(file_bytes(got->path), content);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(transfer::sidecar_path(partial_dir(), m.file_id)));
}

// The phone sends on after a wrong chunk hash, as a phone that does not wait
// does: the chunk is checked while later slices are read and queued, and the
// failure still cuts the partial file back to the chunks before it.
TEST_F(ReceiveTest, AWrongChunkHashAmidASteadyStreamKeepsOnlyTheChunksBefore) {
  Bytes content = crypto::random_bytes(4 * wire::kChunkSize);
  const auto m = meta_of(6, "stream.bin", content.size());
  offer({m});
  EXPECT_EQ(read_accept().resume_offset, 0u);
  // Copied before the flip, so the Data frames carry these bytes while the hashes come from the
  // altered content. Only the chunk at index 1 disagrees.
  const Bytes sent = content;
  content[wire::kChunkSize + 5] ^= 1;  // the hashes go with the bytes the phone "meant"
  // Relies on the slice size dividing the chunk size evenly, as the hash goes out only when a
  // slice ends exactly on a chunk end. With slices of 50 and chunks of 100, the slice at 150 ends
  // at 200 and sends the hash for start 100, index 1.
  for (std::uint64_t off = 0; off < sent.size(); off += wire::kDataSliceMax) {
    rig.phone.send(wire::encode_data(m.file_id, off, ByteView(sent).subspan(off, wire::kDataSliceMax)));
    if ((off + wire::kDataSliceMax) % wire::kChunkSize == 0) {
      const std::uint64_t start = off + wire::kDataSliceMax - wire::kChunkSize;
      rig.phone.send(wire::encode_chunk_hash(
          {m.file_id, start / wire::kChunkSize, crypto::blake3(ByteView(content).subspan(start, wire::kChunkSize))}));
    }
  }
  rig.phone.send(wire::encode_file_end({m.file_id, content.size(), crypto::blake3(content)}));
  // One Cancel for the chunk, then unknown-file answers for what was on its way.
  EXPECT_EQ(read_result(0x27).code, ErrorCode::ChunkHashMismatch);
  auto failed = next_of<FileFailed>(rig.events());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code, ErrorCode::ChunkHashMismatch);
  // How many answers come depends on how much was sent after the failure, so they are read until
  // the one to the FileEnd, the last frame sent.
  for (;;) {
    auto f = rig.phone.read();
    ASSERT_TRUE(f);
    auto r = wire::decode_file_result_body(f->payload);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, ErrorCode::UnknownFile);
    if (f->type == 0x26) break;  // the FileEnd's answer comes last
    EXPECT_EQ(f->type, 0x27);
  }
  const fs::path part = transfer::resumable_partial_path(partial_dir(), m.file_id);
  // Chunks 2 and 3 had matching hashes but came after the bad one, so only chunk 0 is kept, and
  // the new Offer resumes from there.
  EXPECT_EQ(fs::file_size(part), wire::kChunkSize);
  offer({m});
  EXPECT_EQ(read_accept().resume_offset, wire::kChunkSize);
}

TEST_F(ReceiveTest, WrongWholeFileHashFailsAndRemovesThePartial) {
  const Bytes content = crypto::random_bytes(5000);
  const auto m = meta_of(6, "c.bin", content.size());
  offer({m});
  read_accept();
  send_content(m, content);
  // The chunk hash was right, so only the whole-file check can fail. It is answered as the
  // FileEnd's result, not with a Cancel.
  rig.phone.send(wire::encode_file_end({m.file_id, content.size(), crypto::blake3(to_bytes("x"))}));
  auto r = read_result(0x26);
  EXPECT_EQ(r.code, ErrorCode::FileHashMismatch);
  ASSERT_TRUE(next_of<FileFailed>(rig.events()));
  // The file must not appear under its final name, and being small it keeps no partial file to
  // resume from.
  EXPECT_FALSE(fs::exists(inbox() / "c.bin"));
  EXPECT_TRUE(fs::is_empty(partial_dir()));
}

}  // namespace
}  // namespace velkrin::session
