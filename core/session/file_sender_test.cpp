/*
 * Exercises the sending side of a file transfer against a scripted phone that runs on its own
 * thread and records the frames it sees. A SendRun writes random bytes to a temporary file, the
 * test installs handlers that script the phone's answers, and send() starts the phone thread and
 * blocks in send_file until the transfer succeeds or fails. Phone-side records such as seen, files
 * and offers are then checked, mostly after stop(), which closes the session and joins the phone
 * thread so they no longer change. A few tests skip the transfer and call check_resume or the
 * reason helpers directly. The last one goes through a clipboard reply instead of a plain
 * send_file call.
 */
#include "core/session/file_sender.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/crypto/random.h"
#include "core/cbor/cbor.h"
#include "core/encoding/encoding.h"
#include "core/families/clip.h"
#include "core/session/clip_pull.h"
#include "core/session/send_test_phone.h"
#include "core/wire/control_messages.h"
#include "platform/testing/eventually.h"

namespace velkrin::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::ReceivedFile;
using testkit::SendPhone;
using testkit::SessionRig;
using wire::ErrorCode;

// Compared with the type the phone records for each frame. The recorded value beside it depends on
// the type: the offset for Data, the chunk index for ChunkHash, the file size for FileEnd and the
// error code for Cancel.
constexpr std::uint8_t kData = 0x23, kChunkHash = 0x24, kFileEnd = 0x25, kCancel = 0x27, kOffer = 0x20;

// Replaces whatever the file held. The stream closes on return, so a file_meta_for call that
// follows sees the full content.
void write_bytes(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Overwrites the file in place and moves its last-write time on, so that
// even a coarse clock shows the change.
void rewrite_in_place(const fs::path& p, const Bytes& b) {
  // Read before the write, so the time set at the end is later than the one the sender noted, even
  // if the write itself leaves the same stamp.
  const auto before = fs::last_write_time(p);
  {
    // Opening with in and out, without trunc, keeps the file's length at every moment. A sender
    // reading at the same time therefore never hits an early end, and with equal-sized content
    // only the last-write time gives the change away.
    std::fstream out(p, std::ios::binary | std::ios::in | std::ios::out);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  // Must come after the inner block has closed the stream: a flush on close would stamp the file
  // again and undo the five seconds.
  fs::last_write_time(p, before + 5s);
}

// Leaving out reason and detail gives a FileDone with a bare code, the case in which the sender
// falls back to its fixed text.
wire::Frame done_frame(const wire::FileId& id, ErrorCode code, std::optional<std::string> reason = std::nullopt,
                       std::optional<std::string> detail = std::nullopt) {
  return wire::encode_file_result({id, code, std::move(reason), std::move(detail)});
}

// Half-open range: from is included, to is not, and to must not exceed b.size(). slice_of(b,
// 4194304, 8388608) is exactly chunk 1.
Bytes slice_of(const Bytes& b, std::uint64_t from, std::uint64_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

// One session, one scripted phone on its own thread, and a file to send.
struct SendRun {
  // Declared first so that it is destroyed last, after the phone that was built on rig.phone.
  SessionRig rig;
  std::unique_ptr<SendPhone> phone;
  // Not started until send(). It has to be joined before destruction, since destroying a joinable
  // std::thread ends the process.
  std::thread phone_thread;
  fs::path path;
  Bytes content;
  std::vector<ProgressEvent> progress;
  // Guards progress between the progress hook and the test body.
  std::mutex progress_mutex;

  // The hooks are filled in before rig.start(), so the session has the reply time-out and progress
  // hook from its beginning. Without a reply_timeout the hook stays empty.
  explicit SendRun(Bytes bytes, std::optional<std::chrono::milliseconds> reply_timeout = std::nullopt)
      : content(std::move(bytes)) {
    rig.hooks.reply_timeout = reply_timeout;
    rig.hooks.progress_hook = [this](const ProgressEvent& e) {
      std::lock_guard lock(progress_mutex);
      progress.push_back(e);
    };
    rig.start();
    phone = std::make_unique<SendPhone>(rig.phone);
    path = rig.dir.path() / "file.bin";
    write_bytes(path, content);
  }
  // Also covers a test that leaves early through a failed ASSERT: the phone thread is still
  // joined.
  ~SendRun() { stop(); }

  std::expected<SendReport, wire::ProtocolError> send(const std::atomic<bool>* stop = nullptr) {
    // The thread starts here and not in the constructor, so a test can set on_offer, after_frame
    // and on_end on the phone beforehand without racing its thread.
    if (!phone_thread.joinable()) phone_thread = std::thread([this] { phone->run(); });
    auto meta = file_meta_for(path);
    EXPECT_TRUE(meta);
    return send_file(rig.session(), path, *meta, stop);
  }
  // Computed from the file again on each call, so it matches the offered id only while the file is
  // as it was when send() described it.
  wire::FileId id() const { return file_meta_for(path)->file_id; }
  // Ends the session; the phone has then seen everything the PC sent.
  void stop() {
    // Makes a second call harmless, as when the destructor follows an explicit stop(). It also
    // means that without a send() nothing is closed here.
    if (!phone_thread.joinable()) return;
    // Closing comes before the join because the end of the session is what lets phone->run()
    // return; the other way round the join would wait on a phone still listening.
    close_session(rig.session());
    phone_thread.join();
  }
  // Takes the first entry, so the phone must have recorded a file. Call it after stop(), when the
  // phone thread no longer writes to the map.
  const ReceivedFile& received() { return phone->files.begin()->second; }
};

// Covers both sides of a chunk boundary. With 4194304-byte chunks and 65536-byte Data frames a
// full chunk is 64 frames, the last at offset 4128768. One byte more gives a 65th frame at offset
// 4194304 and a second ChunkHash with index 1. An empty file has neither Data nor ChunkHash, just
// FileEnd with size 0.
TEST(FileSend, FrameOrderAroundTheChunkSize) {
  struct Case {
    std::uint64_t size;
    std::vector<std::pair<std::uint8_t, std::uint64_t>> tail;  // the last frames: type and value
    std::size_t data_frames;
  };
  const Case cases[] = {
      {0, {{kFileEnd, 0}}, 0},
      {1000, {{kData, 0}, {kChunkHash, 0}, {kFileEnd, 1000}}, 1},
      {wire::kChunkSize, {{kData, wire::kChunkSize - 65536}, {kChunkHash, 0}, {kFileEnd, wire::kChunkSize}}, 64},
      {wire::kChunkSize + 1,
       {{kData, wire::kChunkSize - 65536},
        {kChunkHash, 0},
        {kData, wire::kChunkSize},
        {kChunkHash, 1},
        {kFileEnd, wire::kChunkSize + 1}},
       65},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    SendRun run(crypto::random_bytes(c.size));
    auto report = run.send();
    ASSERT_TRUE(report) << report.error().display();
    run.stop();
    EXPECT_EQ(report->blake3, crypto::blake3(run.content));
    EXPECT_EQ(report->size, c.size);
    EXPECT_EQ(report->bytes_sent, c.size);
    EXPECT_EQ(report->resumed_from, 0u);
    EXPECT_EQ(send_state_of(run.rig.session()), (std::array<std::uint64_t, 3>{c.size, 0, c.size}));

    const auto& seen = run.phone->seen;
    // The extra one is the Offer, which is not part of the tail. It also keeps the index below
    // from wrapping around.
    ASSERT_GE(seen.size(), c.tail.size() + 1);
    EXPECT_EQ(seen.front().type, kOffer);
    for (std::size_t i = 0; i < c.tail.size(); ++i) {
      // Lines the tail up with the end of the record. For 1000 bytes seen holds at least four
      // frames and the tail three, so with exactly four the comparison starts at index 1, just
      // after the Offer.
      const auto& s = seen[seen.size() - c.tail.size() + i];
      EXPECT_EQ(s.type, c.tail[i].first) << i;
      EXPECT_EQ(s.value, c.tail[i].second) << i;
    }
    EXPECT_EQ(run.phone->seen_of(kData).size(), c.data_frames);
    for (const auto& d : run.phone->seen_of(kData)) EXPECT_LE(d.length, 65536u);
    const ReceivedFile& f = run.received();
    EXPECT_TRUE(f.faults.empty()) << f.faults.front();
    EXPECT_EQ(f.data, run.content);
    EXPECT_EQ(f.end->blake3, crypto::blake3(run.content));
    ASSERT_EQ(run.phone->offers.size(), 1u);
    EXPECT_EQ(run.phone->offers[0].files.at(0).name, "file.bin");

    std::lock_guard lock(run.progress_mutex);
    ASSERT_FALSE(run.progress.empty());
    // Even an empty file reports a starting event at 0 and a closing event marked done.
    EXPECT_EQ(run.progress.front().bytes_done, 0u);
    EXPECT_EQ(run.progress.front().direction, Direction::send);
    EXPECT_TRUE(run.progress.back().done);
    EXPECT_EQ(run.progress.back().bytes_done, c.size);
  }
}

TEST(FileSend, ResumesWhereThePhonesCopyEnds) {
  SendRun run(crypto::random_bytes(10000000));
  const Bytes content = run.content;
  run.phone->on_offer = [&](const wire::FileMeta& m) {
    // The phone proves its copy with the hash of the last chunk it holds, not of the whole prefix:
    // for an offset of 8388608 that is chunk 1, bytes 4194304 up to 8388608.
    const auto last = crypto::blake3(slice_of(content, wire::kChunkSize, 2 * wire::kChunkSize));
    return std::optional(wire::encode_accept(m.file_id, 2 * wire::kChunkSize, Bytes(last.begin(), last.end())));
  };
  auto report = run.send();
  ASSERT_TRUE(report) << report.error().display();
  run.stop();
  EXPECT_EQ(report->resumed_from, 2 * wire::kChunkSize);
  // 10000000 - 8388608 = 1611392 bytes remain, all inside chunk 2, which is why a single ChunkHash
  // with index 2 is expected below.
  EXPECT_EQ(report->bytes_sent, content.size() - 2 * wire::kChunkSize);
  // The final hash covers the whole file, including the prefix that was not sent again, so the
  // sender has to hash that prefix from its own copy.
  EXPECT_EQ(report->blake3, crypto::blake3(content));
  const auto data = run.phone->seen_of(kData);
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.front().value, 2 * wire::kChunkSize);
  const auto hashes = run.phone->seen_of(kChunkHash);
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes.front().value, 2u);
  const ReceivedFile& f = run.received();
  EXPECT_TRUE(f.faults.empty());
  EXPECT_EQ(f.end->size, content.size());
  EXPECT_EQ(f.end->blake3, crypto::blake3(content));
}

// The offset is aligned and within the file and the hash has the right length, so only the
// comparison of the hash itself can refuse this Accept.
TEST(FileSend, APrefixThatDiffersIsRefusedWithoutData) {
  SendRun run(crypto::random_bytes(10000000));
  const Bytes content = run.content;
  run.phone->on_offer = [&](const wire::FileMeta& m) {
    const auto chunk0 = crypto::blake3(slice_of(content, 0, wire::kChunkSize));  // not the chunk that ends at 8 MiB
    return std::optional(wire::encode_accept(m.file_id, 2 * wire::kChunkSize, Bytes(chunk0.begin(), chunk0.end())));
  };
  auto report = run.send();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), wire::error_new(ErrorCode::ResumeMismatch, "receiver's last chunk differs from ours"));
  run.stop();
  // The phone accepted, so it is told the file will not come: the Offer, then
  // a Cancel 304 for it, and no Data.
  ASSERT_EQ(run.phone->seen.size(), 2u);
  EXPECT_EQ(run.phone->seen.front().type, kOffer);
  const auto cancels = run.phone->seen_of(kCancel);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels.front().value, 304u);
  EXPECT_TRUE(run.phone->seen_of(kData).empty());
}

// Runs check_resume without a session. The file is two chunks and 5 bytes, 8388613 in all, so an
// offset of three chunks (12582912) lies beyond it, while two chunks is a valid resume point with
// 5 bytes left.
TEST(FileSend, CheckResumeRefusals) {
  testkit::TempDir dir;
  const fs::path path = dir.path() / "f.bin";
  const Bytes content = crypto::random_bytes(2 * wire::kChunkSize + 5);
  write_bytes(path, content);
  const auto meta = *file_meta_for(path);
  const auto h1 = crypto::blake3(slice_of(content, wire::kChunkSize, 2 * wire::kChunkSize));
  const Bytes good(h1.begin(), h1.end());
  struct Case {
    const char* what;
    wire::Accept accept;
    std::optional<wire::ProtocolError> error;
  };
  wire::FileId other = meta.file_id;
  // Flipping one bit guarantees an id that differs from the offered one.
  other[0] ^= 1;
  const Case cases[] = {
      {"another file", {other, 0, std::nullopt}, wire::error_new(ErrorCode::UnknownFile, "accept for another file")},
      {"beyond the size",
       {meta.file_id, 3 * wire::kChunkSize, good},
       wire::error_new(ErrorCode::BadOffset, "resume offset")},
      {"not aligned", {meta.file_id, 100, good}, wire::error_new(ErrorCode::BadOffset, "resume offset")},
      {"no hash",
       {meta.file_id, 2 * wire::kChunkSize, std::nullopt},
       wire::error_new(ErrorCode::ResumeMismatch, "receiver's last chunk differs from ours")},
      {"short hash",
       {meta.file_id, 2 * wire::kChunkSize, Bytes(good.begin(), good.end() - 1)},
       wire::error_new(ErrorCode::ResumeMismatch, "receiver's last chunk differs from ours")},
      {"good", {meta.file_id, 2 * wire::kChunkSize, good}, std::nullopt},
      {"from 0", {meta.file_id, 0, std::nullopt}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh sender, so a successful start in one cannot affect the next.
    auto sender = open_file_source(path, meta);
    ASSERT_TRUE(sender);
    auto r = check_resume(*sender, c.accept);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error) << r.error().display();
      // A refused Accept must leave the sender unstarted, because send_step relies on check_resume
      // having succeeded.
      EXPECT_FALSE(sender->started());
    } else {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_TRUE(sender->started());
      EXPECT_EQ(sender->offset(), c.accept.resume_offset);
    }
  }

  // A stream starts at 0 once.
  wire::FileMeta sm = meta;
  sm.size = wire::kStreamSize;
  // This reader is at its end from the first call, which is enough here since no step is ever
  // sent.
  auto stream = FileSender::over_stream(sm, [](MutableByteView) { return std::expected<std::size_t, std::error_code>(0); });
  const auto cannot = wire::error_new(ErrorCode::BadOffset, "a stream cannot resume");
  // The refused offset does not use up the stream: the start at 0 on the next line still succeeds.
  // A second start at 0 is then refused like a resume.
  EXPECT_EQ(check_resume(stream, {sm.file_id, wire::kChunkSize, good}).error(), cannot);
  ASSERT_TRUE(check_resume(stream, {sm.file_id, 0, std::nullopt}));
  EXPECT_EQ(check_resume(stream, {sm.file_id, 0, std::nullopt}).error(), cannot);

  EXPECT_TRUE(open_file_source(dir.path() / "missing", meta).error().is_io());
  EXPECT_EQ(*blake3_file(path), crypto::blake3(content));
  EXPECT_TRUE(blake3_file(dir.path() / "missing").error().is_io());
}

TEST(FileSend, PeerReasonsAndTheirMessages) {
  struct Case {
    std::optional<std::string> reason, detail;
    std::string message;
  };
  const std::string long_detail(300, 'd');
  // The reason must pass as a word before anything of the pair is used, so an upper-case letter, a
  // space, an empty word or 65 characters drop the detail too and leave the fixed text. A word of
  // 64 characters still passes. A missing detail counts as empty and leaves the colon and space,
  // and a detail of 300 bytes is cut to 256.
  const Case cases[] = {
      {"no_space", "disk full", "no_space: disk full"},
      {"no_space", std::nullopt, "no_space: "},
      {"no_space", long_detail, "no_space: " + std::string(256, 'd')},
      {"No_space", "disk full", "rejected"},
      {"no space", "disk full", "rejected"},
      {"", "disk full", "rejected"},
      {std::string(65, 'a'), "x", "rejected"},
      {std::string(64, 'a'), "x", std::string(64, 'a') + ": x"},
      {std::nullopt, "disk full", "rejected"},
  };
  for (const Case& c : cases) {
    const auto e = remote_error_from_reply(ErrorCode::NoSpace, peer_reason_detail(c.reason, c.detail), "rejected");
    EXPECT_EQ(e, wire::ProtocolError::remote(ErrorCode::NoSpace, c.message));
  }
  // A detail cut on a character boundary: 255 ASCII bytes and a two-byte character.
  const std::string mixed = std::string(255, 'x') + "\xC3\xA9";
  // The detail is 257 bytes long, and a cut at 256 would split the two-byte character, so the cut
  // moves back to 255.
  EXPECT_EQ(peer_reason_detail("io_error", mixed)->detail, std::string(255, 'x'));
}

TEST(FileSend, RejectIsTheSendersError) {
  SendRun run(crypto::random_bytes(5000));
  run.phone->on_offer = [](const wire::FileMeta& m) {
    return std::optional(
        wire::encode_reject({m.file_id, ErrorCode::RejectedByUser, std::string("no_space"), std::string("phone full")}));
  };
  auto report = run.send();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), wire::ProtocolError::remote(ErrorCode::RejectedByUser, "no_space: phone full"));
  run.stop();
  // Only the Offer was seen: a file the phone has refused needs no Cancel.
  EXPECT_EQ(run.phone->seen.size(), 1u);
}

TEST(FileSend, ThePhonesCancelStopsTheStream) {
  SendRun run(crypto::random_bytes(10000000));
  // Touched by the phone thread alone; it limits the script to one Cancel however many Data frames
  // still arrive.
  bool cancelled = false;
  run.phone->after_frame = [&](const wire::Frame& f, SendPhone& p) {
    if (f.type == kData && !cancelled) {
      cancelled = true;
      p.send(wire::encode_cancel({p.files.begin()->first, ErrorCode::Cancelled, std::nullopt, std::nullopt}));
    }
  };
  auto report = run.send();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), wire::ProtocolError::remote(ErrorCode::Cancelled, "receiver stopped the file"));
  run.stop();
  // The phone ended the transfer itself, so no Cancel is sent back to it.
  EXPECT_TRUE(run.phone->seen_of(kCancel).empty());
  EXPECT_TRUE(run.phone->seen_of(kFileEnd).empty());
  // How many frames were already on their way is a matter of timing, so the test asks only for
  // fewer bytes than the file has. The 10000000 bytes leave room for the Cancel to take effect
  // before the end.
  EXPECT_LT(run.received().data.size(), run.content.size());
}

// The user stops a send wherever it is: waiting for the phone's Accept,
// streaming, or waiting for its FileDone. The send ends with the stop's
// error and the phone hears one Cancel 305.
TEST(FileSend, AStopFromThisPCEndsTheSendAndThePhoneHearsCancel) {
  enum class At { accept, stream, done };
  for (const At at : {At::accept, At::stream, At::done}) {
    SCOPED_TRACE(static_cast<int>(at));
    // Only the streaming case needs a long file, so that the stop lands before the last Data
    // frame. In the other two the send is stopped while it waits for the phone.
    SendRun run(crypto::random_bytes(at == At::stream ? 10000000 : 300000));
    std::atomic<bool> stop{false};
    // As the host's cancel does: set the stop, then wake the waiting send.
    auto stop_now = [&] {
      // The flag goes first: a send that is not waiting when the errors are delivered still finds
      // it at its next step. Both waiters are addressed because the same function serves the wait
      // for the Accept and the wait for FileDone.
      stop = true;
      deliver_reply(*run.rig.session().pending, OfferFile{run.id()}, std::unexpected(stopped_send_error()));
      deliver_reply(*run.rig.session().pending, DoneFile{run.id()}, std::unexpected(stopped_send_error()));
    };
    std::thread stopper;
    if (at == At::accept) {
      run.phone->on_offer = [&](const wire::FileMeta&) {
        stopper = std::thread(stop_now);
        // An empty answer sends nothing, so the send stays in its wait until the stopper wakes it.
        return std::optional<wire::Frame>();
      };
    } else if (at == At::stream) {
      run.phone->after_frame = [&](const wire::Frame& f, SendPhone&) {
        // The flag alone is enough here, since a streaming send checks it at its next step and has
        // no reply wait to be woken from.
        if (f.type == kData && !stop) stop = true;
      };
    } else {
      run.phone->on_end = [&](const ReceivedFile&) {
        stopper = std::thread(stop_now);
        return std::optional<wire::Frame>();
      };
    }
    auto report = run.send(&stop);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), stopped_send_error());
    EXPECT_TRUE(is_stopped_send(report.error()));
    run.stop();
    // Joined after run.stop() because the phone thread assigns stopper; once that thread is
    // joined, reading stopper here is free of a race. The join must also come before stop and run
    // go out of scope, as the stopper uses both.
    if (stopper.joinable()) stopper.join();
    const auto cancels = run.phone->seen_of(kCancel);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels.front().value, 305u);
    if (at == At::stream) {
      EXPECT_LT(run.received().data.size(), run.content.size());
    }
  }
}

// A stop set before the send begins sends nothing at all.
TEST(FileSend, AStopSetBeforehandSendsNothing) {
  SendRun run(crypto::random_bytes(1000));
  std::atomic<bool> stop{true};
  auto report = run.send(&stop);
  ASSERT_FALSE(report);
  EXPECT_TRUE(is_stopped_send(report.error()));
  run.stop();
  EXPECT_TRUE(run.phone->seen_of(kOffer).empty());
  // No Offer went out, so the phone knows of no file that would have to be cancelled.
  EXPECT_TRUE(run.phone->seen_of(kCancel).empty());
}

TEST(FileSend, FileDoneDecidesTheResult) {
  struct Case {
    std::optional<std::string> reason;
    std::string message;
  };
  const Case cases[] = {{std::nullopt, "receiver rejected file"}, {"io_error", "io_error: disk"}};
  for (const Case& c : cases) {
    SendRun run(crypto::random_bytes(300000));
    run.phone->on_end = [&](const ReceivedFile& f) {
      // The detail "disk" is sent in both cases. Without a reason word it is ignored and the fixed
      // text stands; with "io_error" it becomes part of the message.
      return std::optional(done_frame(f.meta.file_id, ErrorCode::FileHashMismatch, c.reason, std::string("disk")));
    };
    auto report = run.send();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), wire::ProtocolError::remote(ErrorCode::FileHashMismatch, c.message));
  }
}

TEST(FileSend, AnEarlySuccessDoesNotEndTheTransfer) {
  // A FileDone 0 in the middle of the stream is dropped; the real answer
  // after FileEnd decides.
  SendRun run(crypto::random_bytes(2000000));
  bool early = false;
  run.phone->after_frame = [&](const wire::Frame& f, SendPhone& p) {
    if (f.type == kData && !early) {
      early = true;
      p.send(done_frame(p.files.begin()->first, ErrorCode::Ok));
    }
  };
  // The real answer differs from the early one on purpose: if the early code 0 were kept, send()
  // would report success and the test would fail.
  run.phone->on_end = [](const ReceivedFile& f) { return std::optional(done_frame(f.meta.file_id, ErrorCode::NoSpace)); };
  auto report = run.send();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().code(), ErrorCode::NoSpace);
  run.stop();
  EXPECT_EQ(run.received().data, run.content);
}

TEST(FileSend, AFileRewrittenDuringTheSendIsCancelled) {
  SendRun run(crypto::random_bytes(10000000));
  bool changed = false;
  run.phone->after_frame = [&](const wire::Frame& f, SendPhone&) {
    if (f.type == kData && !changed) {
      changed = true;
      // Same length as before, so the size check cannot notice it and the changed last-write time
      // has to.
      rewrite_in_place(run.path, crypto::random_bytes(run.content.size()));
    }
  };
  auto report = run.send();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(),
            wire::error_new(ErrorCode::Io, "source_unreadable: the file changed while it was being sent; nothing was "
                                           "delivered, send it again"));
  run.stop();
  const auto cancels = run.phone->seen_of(kCancel);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels.front().value, 307u);
  EXPECT_TRUE(run.phone->seen_of(kFileEnd).empty());
  EXPECT_EQ(run.received().data.size(), run.content.size());  // refused after the last Data frame
}

TEST(FileSend, AFileThatShrinksIsARead307AndOneThatGrowsIsSent) {
  {
    SendRun run(crypto::random_bytes(10000000));
    bool cut = false;
    run.phone->after_frame = [&](const wire::Frame& f, SendPhone&) {
      if (f.type == kData && !cut) {
        cut = true;
        // Cuts the file to 5000000 bytes. The sender runs into the new end while reading, so the
        // error is that of the failed read and not the changed-file message, which belongs to the
        // check before FileEnd.
        fs::resize_file(run.path, run.content.size() / 2);
      }
    };
    auto report = run.send();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), wire::error_new(ErrorCode::Io, "io_error: read: failed to fill whole buffer"));
    run.stop();
    ASSERT_EQ(run.phone->seen_of(kCancel).size(), 1u);
    EXPECT_EQ(run.phone->seen_of(kCancel).front().value, 307u);
  }
  {
    SendRun run(crypto::random_bytes(6000000));
    bool grown = false;
    run.phone->after_frame = [&](const wire::Frame& f, SendPhone&) {
      if (f.type == kData && !grown) {
        grown = true;
        // The temporary stream closes at the end of the statement, so the bytes are in the file
        // while the send goes on. Growth is accepted: the sender stops at the offered 6000000
        // bytes, and neither Data nor FileEnd includes the appended text.
        std::ofstream(run.path, std::ios::binary | std::ios::app) << "more bytes";
      }
    };
    auto report = run.send();
    ASSERT_TRUE(report) << report.error().display();
    run.stop();
    EXPECT_EQ(run.received().data, run.content);
    EXPECT_EQ(run.received().end->size, run.content.size());
  }
}

TEST(FileSend, SilenceEndsInATimeout) {
  SendRun run(crypto::random_bytes(100), 200ms);
  run.phone->on_offer = [](const wire::FileMeta&) { return std::optional<wire::Frame>(); };
  const auto t0 = std::chrono::steady_clock::now();
  auto report = run.send();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), wire::error_new(ErrorCode::Busy, "timeout waiting for peer"));
  // Only a lower bound is checked, because a busy machine may add any amount of time to the 200
  // ms.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
}

TEST(FileSend, UnrelatedAnswersKeepTheFinalWaitGoing) {
  // With a 3 s wait, three stray Rejects 1 s apart carry the wait past it to
  // the real FileDone, four seconds after FileEnd. Each gap leaves two seconds
  // of the wait, so a busy machine's late wake-ups do not end it.
  SendRun run(crypto::random_bytes(100), 3000ms);
  // The strays go out about 1, 2 and 3 seconds after FileEnd and the FileDone at about 4. A single
  // fixed 3-second limit would run out first, so success shows that a frame which does not settle
  // the file renews the wait.
  run.phone->on_end = [&](const ReceivedFile& f) {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(1000ms);
      run.phone->send(wire::encode_reject({f.meta.file_id, ErrorCode::Cancelled, std::nullopt, std::nullopt}));
    }
    std::this_thread::sleep_for(1000ms);
    return std::optional(done_frame(f.meta.file_id, ErrorCode::Ok));
  };
  auto report = run.send();
  ASSERT_TRUE(report) << report.error().display();
  // The transfer time includes the wait for FileDone; streaming 100 bytes alone would take nowhere
  // near four seconds.
  EXPECT_GE(report->transfer_time, 4000ms);
}

TEST(FileSend, APingDuringTheStreamIsAnsweredBetweenDataFrames) {
  // Three chunks make 192 Data frames of 65536 bytes, so a Pong queued behind the whole stream
  // would miss the limit of 16 below by far.
  SendRun run(crypto::random_bytes(3 * wire::kChunkSize));
  bool pinged = false;
  std::size_t data_after_ping = 0;
  std::optional<std::size_t> data_before_pong;
  run.phone->after_frame = [&](const wire::Frame& f, SendPhone& p) {
    if (f.type == kData) {
      if (pinged) ++data_after_ping;
      if (!pinged) {
        pinged = true;
        p.send(wire::encode_ping(77));
      }
    }
    // Keeps the count at the first such frame; Data frames that follow no longer change it.
    if (f.type == 0x02 && !data_before_pong) data_before_pong = data_after_ping;
  };
  auto report = run.send();
  ASSERT_TRUE(report) << report.error().display();
  run.stop();
  ASSERT_TRUE(data_before_pong);
  // Only what already sat in the socket buffer comes before the Pong.
  EXPECT_LT(*data_before_pong, 16u);
  EXPECT_EQ(run.phone->pongs, std::vector<std::uint64_t>{77});
}

TEST(FileSend, EndedSessionAndMissingFile) {
  SendRun run(crypto::random_bytes(10));
  auto meta = *file_meta_for(run.path);
  auto missing = send_file(run.rig.session(), run.rig.dir.path() / "gone", meta);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_io());
  // A send that fails on opening the file must leave no reply waiter behind in the session.
  EXPECT_EQ(run.rig.session().pending->size(), 0u);
  // Closed by hand, because no send() ran here and the phone thread was never started, so
  // run.stop() would do nothing.
  close_session(run.rig.session());
  ASSERT_TRUE(run.rig.closed());
  auto closed = send_file(run.rig.session(), run.path, meta);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is_closed());
}

TEST(FileSend, AClipboardImageArrivesAsAFileNamedByItsBlobId) {
  namespace fam = velkrin::families;
  SessionRig rig;
  rig.hooks.caps.caps_bit0 = true;
  testkit::trust(rig.config, testkit::trusted_phone(rig.phone_keys.public_key));
  std::mutex mu;
  std::vector<std::uint64_t> pulls;
  // The handler is installed as the session is bound, before the phone's pull is sent. It only
  // notes the request id; the test itself sends the content later.
  rig.hooks.session_bound = [&](const crypto::X25519Public&, std::string_view, SessionMode,
                                const std::shared_ptr<SessionHandle>& s, bool) {
    s->handlers.at<Family::Clip>().set([&](const SessionRef&, ClipPullRequest r) {
      std::lock_guard lock(mu);
      pulls.push_back(r.req_id);
    });
  };
  rig.start();
  cbor::Encoder e;
  e.map(1);
  e.text("req_id");
  e.uint(9);
  rig.phone.send(fam::family_frame(fam::CLIP_PULL, e));
  // The reply below answers request 9, so the test waits until the session has handed that pull to
  // the handler.
  ASSERT_TRUE(platform::testing::eventually([&] {
    std::lock_guard lock(mu);
    return !pulls.empty();
  })) << "the pull never reached the handler";

  SendPhone phone(rig.phone);
  // Written by the phone thread and read only after t.join(), so it needs no lock.
  std::optional<fam::ClipData> announced;
  phone.after_frame = [&](const wire::Frame& f, SendPhone&) {
    if (f.type != fam::CLIP_DATA) return;
    auto d = fam::decode_clip_msg(f);
    if (d.is_message()) announced = std::get<fam::ClipData>(d.message());
  };
  std::thread t([&] { phone.run(); });
  // Larger than kClipInlineMax, so the image is announced with a blob id and follows as a file
  // transfer instead of travelling inside the clipboard message.
  Bytes image = crypto::random_bytes(fam::kClipInlineMax + 5000);
  const std::uint8_t sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::copy(sig, sig + 8, image.begin());
  EXPECT_TRUE(send_clip_content(rig.accepted->session, 9, ClipContent{"image/png", image, {}, fam::ClipKind::Image}));
  // As in SendRun::stop(), closing the session lets phone.run() return, so it has to precede the
  // join.
  close_session(rig.session());
  t.join();

  ASSERT_TRUE(announced && announced->blob_id);
  ASSERT_EQ(phone.offers.size(), 1u);
  const wire::FileMeta& m = phone.offers[0].files.at(0);
  // The blob id announced in the clipboard message doubles as the file id of the Offer, which is
  // how the phone can match the two.
  EXPECT_TRUE(std::equal(m.file_id.begin(), m.file_id.end(), announced->blob_id->begin()));
  EXPECT_EQ(m.name, "clipboard-" + std::to_string(announced->ts_ms) + ".png");
  EXPECT_EQ(m.mime, "image/png");
  const ReceivedFile& f = phone.files.at(m.file_id);
  EXPECT_TRUE(f.faults.empty());
  EXPECT_EQ(f.data, image);
  EXPECT_EQ(f.end->blake3, crypto::blake3(image));
  // The temporary image, named after the blob id, must be gone once the send is over.
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() /
                          (".velkrin-clip-" + encoding::hex_encode(ByteView(m.file_id)) + ".png")));
}

}  // namespace
}  // namespace velkrin::session
