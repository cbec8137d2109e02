/*
 * Runs send_files against a scripted phone on a second thread and compares the report with what
 * that phone saw. A test builds a BatchRun, sets the phone's hooks, calls send(), and then stop(),
 * which closes the session and joins the phone's thread. Only after that join are the phone's
 * records read, as its thread writes them while it runs. The cases go from an empty list through
 * names, duplicates, Offer sizes and streams to local failures, the window, rejections and
 * silence.
 */
#include "core/session/batch_sender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "core/crypto/random.h"
#include "core/session/hello.h"
#include "core/session/send_test_phone.h"

namespace velkrin::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::ReceivedFile;
using testkit::SendPhone;
using testkit::SessionRig;
using wire::ErrorCode;

// Frame types, used to pick single kinds out of the frames the phone has recorded.
constexpr std::uint8_t kData = 0x23, kFileEnd = 0x25, kCancel = 0x27, kOffer = 0x20;

// One session with a scripted phone, and a folder of files to send.
struct BatchRun {
  SessionRig rig;
  std::unique_ptr<SendPhone> phone;
  std::thread phone_thread;
  // Guards progress, which the phone's thread reads in the window test while the sender is still
  // adding to it.
  std::mutex progress_mutex;
  std::vector<std::pair<ProgressEvent, std::chrono::steady_clock::time_point>> progress;

  explicit BatchRun(bool batch_peer, std::optional<std::chrono::milliseconds> reply_timeout = std::nullopt) {
    // Set before rig.start(), like the hooks below, so the session starts with them in place.
    rig.phone_caps = batch_peer ? caps::kBatch : 0;
    rig.hooks.reply_timeout = reply_timeout;
    rig.hooks.progress_hook = [this](const ProgressEvent& e) {
      std::lock_guard lock(progress_mutex);
      progress.emplace_back(e, std::chrono::steady_clock::now());
    };
    rig.start();
    phone = std::make_unique<SendPhone>(rig.phone);
  }
  // A failed ASSERT leaves the test early. Without this, a still joinable thread would be
  // destroyed, which ends the whole test program.
  ~BatchRun() { stop(); }

  // Writes the content under the rig's folder, making folders as needed. The stream closes on
  // return, so the file is complete before it is sent.
  fs::path file(const std::string& name, const Bytes& content) {
    const fs::path p = rig.dir.path() / "src" / name;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return p;
  }

  std::expected<BatchReport, wire::ProtocolError> send(std::vector<BatchItem> items, BatchOptions options = {}) {
    // The phone's thread starts with the first send, so hooks set before that call need no lock.
    if (!phone_thread.joinable()) phone_thread = std::thread([this] { phone->run(); });
    return send_files(rig.session(), std::move(items), options);
  }
  void stop() {
    // Makes a second call harmless: tests stop by hand to read the phone's records, and the
    // destructor stops again.
    if (!phone_thread.joinable()) return;
    // Closed before the join, as the phone's loop would otherwise go on waiting for frames.
    close_session(rig.session());
    phone_thread.join();
  }
};

BatchItem item(const fs::path& p, std::string name) { return BatchItem{p, std::move(name), std::nullopt}; }

// A stream over bytes, given in pieces of up to 100000 bytes; fails with
// fail_with once fail_at bytes are out.
ByteReader reader_over(Bytes bytes, std::optional<std::size_t> fail_at = std::nullopt,
                       std::error_code fail_with = std::make_error_code(std::errc::io_error)) {
  // Position and data are shared, so copies of the returned function continue one stream instead
  // of starting over.
  auto pos = std::make_shared<std::size_t>(0);
  auto data = std::make_shared<Bytes>(std::move(bytes));
  return [=](MutableByteView out) -> std::expected<std::size_t, std::error_code> {
    if (fail_at && *pos >= *fail_at) return std::unexpected(fail_with);
    // At the end of the data this gives 0, which marks the end of the stream.
    std::size_t n = std::min({out.size(), data->size() - *pos, std::size_t{100000}});
    // Cuts the last good piece so that exactly fail_at bytes come out before the error. With
    // 327680 and pieces of 65536 bytes, the sixth read fails.
    if (fail_at) n = std::min(n, *fail_at - *pos);
    std::copy_n(data->begin() + static_cast<std::ptrdiff_t>(*pos), n, out.begin());
    *pos += n;
    return n;
  };
}

ReasonDetail pair(std::string r, std::string d) { return {std::move(r), std::move(d)}; }

TEST(BatchSend, AnEmptyListSendsNothing) {
  BatchRun run(true);
  // No Offer goes out, so the start time is never set and both durations are exactly zero, not
  // merely small.
  auto report = run.send({});
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->outcomes.empty());
  EXPECT_EQ(report->offers, 0u);
  EXPECT_EQ(report->delivered + report->failed + report->bytes_sent, 0u);
  EXPECT_EQ(report->elapsed, SessionClock::duration::zero());
  EXPECT_EQ(report->accept_wait, SessionClock::duration::zero());
  run.stop();
  EXPECT_TRUE(run.phone->seen.empty());
}

TEST(BatchSend, DuplicatesAndSecondNames) {
  BatchRun run(true);
  const Bytes a = crypto::random_bytes(5000), b = crypto::random_bytes(7000);
  const auto pa = run.file("a.bin", a), pb = run.file("b.bin", b), pe = run.file("empty.bin", {});
  // Item 1 repeats the file of item 0 under a new name, item 2 repeats both file and name, and
  // item 3 brings another file under a name already taken. Three of the five are offered: 0, 1 and
  // 4.
  auto report = run.send({item(pa, "a.txt"), item(pa, "b.txt"), item(pa, "a.txt"), item(pb, "a.txt"),
                          item(pe, "sub/empty.txt")});
  ASSERT_TRUE(report) << report.error().display();
  run.stop();

  ASSERT_EQ(run.phone->offers.size(), 1u);
  const auto& offered = run.phone->offers[0].files;
  ASSERT_EQ(offered.size(), 3u);
  EXPECT_EQ(offered[0].name, "a.txt");
  EXPECT_EQ(offered[1].name, "b.txt");
  EXPECT_EQ(offered[2].name, "sub/empty.txt");
  const wire::FileId id_a = file_meta_for(pa)->file_id;
  EXPECT_EQ(offered[0].file_id, id_a);
  EXPECT_NE(offered[1].file_id, id_a);  // the same file under a second name gets an id of its own

  const auto& o = report->outcomes;
  ASSERT_EQ(o.size(), 5u);
  // Items 2 and 3 are settled before anything is sent, so this order comes from the final sort.
  for (std::size_t i = 0; i < o.size(); ++i) EXPECT_EQ(o[i].index, i);
  EXPECT_EQ(o[0].code, ErrorCode::Ok);
  EXPECT_EQ(o[0].failure, std::nullopt);
  EXPECT_EQ(o[0].blake3, crypto::blake3(a));
  EXPECT_EQ(o[1].file_id, offered[1].file_id);
  EXPECT_EQ(o[1].code, ErrorCode::Ok);
  // The repeat carries the first file's result.
  EXPECT_EQ(o[2].name, "a.txt");
  EXPECT_EQ(o[2].failure, pair("duplicate", "same source and name as file 0; sent once"));
  EXPECT_EQ(o[2].code, ErrorCode::Ok);
  EXPECT_EQ(o[2].file_id, id_a);
  EXPECT_EQ(o[2].size, a.size());
  EXPECT_EQ(o[2].blake3, crypto::blake3(a));
  // The repeat takes over id, size and hash but not the byte count, since its bytes went out once,
  // for item 0.
  EXPECT_EQ(o[2].bytes_sent, 0u);
  EXPECT_EQ(o[3].failure, pair("duplicate_destination", "file 0 of this batch already has this name; nothing sent"));
  EXPECT_EQ(o[3].code, ErrorCode::Io);
  // The id stays zero as this item was never part of an Offer.
  EXPECT_EQ(o[3].file_id, wire::FileId{});
  EXPECT_EQ(o[4].size, 0u);
  EXPECT_EQ(o[4].blake3, crypto::blake3({}));
  // Items 0, 1, 2 and 4: the repeat counts as delivered because the file it repeats was.
  EXPECT_EQ(report->delivered, 4u);
  EXPECT_EQ(report->failed, 1u);
  // Items 0 and 1 send 5000 bytes each, 10000 in all; the repeat and the empty file add nothing.
  EXPECT_EQ(report->bytes_sent, 2 * a.size());
  EXPECT_EQ(report->offers, 1u);

  // The empty file: FileEnd alone.
  const auto& empty = run.phone->files.at(offered[2].file_id);
  EXPECT_TRUE(empty.data.empty());
  EXPECT_EQ(empty.end->size, 0u);
  // Counts recorded frames of any type with this id, so a needless empty Data frame would show up
  // as a second one.
  std::size_t frames_of_empty = 0;
  for (const auto& s : run.phone->seen) frames_of_empty += s.file_id == offered[2].file_id;
  EXPECT_EQ(frames_of_empty, 1u);
}

TEST(BatchSend, WithoutBatchSupportNamesLoseTheirFolders) {
  BatchRun run(false);
  const auto p1 = run.file("1", crypto::random_bytes(10)), p2 = run.file("2", crypto::random_bytes(11)),
             p3 = run.file("3", crypto::random_bytes(12));
  const auto p4 = run.file("4", crypto::random_bytes(13)), p5 = run.file("5", crypto::random_bytes(14));
  // Three paths end in "x.jpg". "dir/" has nothing after its slash and fails the name check before
  // the duplicate check, so using p3 twice causes no clash.
  auto report = run.send({item(p1, "a/x.jpg"), item(p2, "b/x.jpg"), item(p3, "photos/2024/a.jpg"), item(p3, "dir/"),
                          item(p4, "c/x.jpg"), item(p5, "d/.profile")});
  ASSERT_TRUE(report) << report.error().display();
  run.stop();
  ASSERT_EQ(run.phone->offers.size(), 1u);
  // Two files never share a name in one Offer: the later ones take "stem (n).ext".
  std::vector<std::string> names;
  for (const auto& m : run.phone->offers[0].files) names.push_back(m.name);
  // "c/x.jpg" tries "x.jpg" and "x (1).jpg", finds both taken and becomes "x (2).jpg".
  EXPECT_EQ(names, (std::vector<std::string>{"x.jpg", "x (1).jpg", "a.jpg", "x (2).jpg", ".profile"}));
  EXPECT_EQ(report->outcomes[1].name, "x (1).jpg");
  const auto& bad = report->outcomes[3];
  // The outcome holds the shortened name, here empty, not the "dir/" that was given.
  EXPECT_EQ(bad.name, "");
  EXPECT_EQ(bad.failure, pair("bad_name", "bad file name length"));
  EXPECT_EQ(bad.code, ErrorCode::MalformedFrame);
  EXPECT_EQ(report->delivered, 5u);
}

TEST(BatchSend, OffersHoldAtMost256FilesWithoutBatchSupport) {
  for (const bool batch_peer : {false, true}) {
    SCOPED_TRACE(batch_peer);
    BatchRun run(batch_peer);
    std::vector<BatchItem> items;
    // 300 lies between the two limits: above 256, so the plain phone needs a second Offer, and
    // below 10000, so the batch phone gets one.
    for (int i = 0; i < 300; ++i) {
      const std::string name = "f" + std::to_string(i) + ".txt";
      items.push_back(item(run.file(name, to_bytes(name)), name));
    }
    auto report = run.send(std::move(items));
    ASSERT_TRUE(report) << report.error().display();
    run.stop();
    std::vector<std::size_t> sizes;
    for (const auto& o : run.phone->offers) sizes.push_back(o.files.size());
    // The 44 files are the remainder sent by finish(); their delivery shows that a second Offer
    // works after the first one's reply keys are gone.
    const std::vector<std::size_t> want = batch_peer ? std::vector<std::size_t>{300} : std::vector<std::size_t>{256, 44};
    EXPECT_EQ(sizes, want);
    EXPECT_EQ(report->offers, sizes.size());
    EXPECT_EQ(report->delivered, 300u);
  }
}

TEST(BatchSend, StreamsOfUnknownSize) {
  // A little over one chunk, so the stream must be split without its size being known beforehand.
  const Bytes content = crypto::random_bytes(wire::kChunkSize + 12345);
  {
    BatchRun run(false);
    auto report = run.send({BatchItem{StreamSource{reader_over(content), std::nullopt}, "archive.zip", "application/zip"}});
    ASSERT_TRUE(report);
    run.stop();
    // The stream is refused while the items are checked, so the phone never hears of it.
    EXPECT_TRUE(run.phone->offers.empty());
    ASSERT_EQ(report->outcomes.size(), 1u);
    EXPECT_EQ(report->outcomes[0].failure, pair("stream_unsupported", "unknown-size stream needs a CAP_BATCH peer"));
    EXPECT_EQ(report->outcomes[0].code, ErrorCode::VersionUnsupported);
  }
  {
    BatchRun run(true);
    const Bytes known = crypto::random_bytes(3000);
    // Three kinds of stream in one Offer: unknown size, known size, and unknown size with no bytes
    // at all.
    auto report = run.send({BatchItem{StreamSource{reader_over(content), std::nullopt}, "archive.zip", "application/zip"},
                            BatchItem{StreamSource{reader_over(known), known.size()}, "known.bin", std::nullopt},
                            BatchItem{StreamSource{reader_over({}), std::nullopt}, "empty.zip", std::nullopt}});
    ASSERT_TRUE(report) << report.error().display();
    run.stop();
    const auto& offered = run.phone->offers.at(0).files;
    // The Offer carries the marker for an unknown size; the true size reaches the phone with
    // FileEnd.
    EXPECT_EQ(offered[0].size, wire::kStreamSize);
    EXPECT_EQ(offered[0].mime, "application/zip");
    EXPECT_EQ(offered[1].size, known.size());
    const auto& got = run.phone->files.at(offered[0].file_id);
    EXPECT_TRUE(got.faults.empty());
    EXPECT_EQ(got.data, content);
    EXPECT_EQ(got.end->size, content.size());
    // One full chunk and one of 12345 bytes.
    EXPECT_EQ(got.chunk_hashes.size(), 2u);
    // The report gives the bytes actually sent, not the marker that was offered.
    EXPECT_EQ(report->outcomes[0].size, content.size());
    EXPECT_EQ(report->outcomes[0].blake3, crypto::blake3(content));
    EXPECT_EQ(run.phone->files.at(offered[1].file_id).data, known);
    EXPECT_EQ(run.phone->files.at(offered[2].file_id).end->size, 0u);
    EXPECT_EQ(report->delivered, 3u);
  }
}

TEST(BatchSend, LocalFailuresEndOnlyTheirItem) {
  BatchRun run(true);
  const Bytes b = crypto::random_bytes(1000);
  const auto gone = run.file("gone.bin", crypto::random_bytes(10)), pb = run.file("b.bin", b);
  const wire::FileId gone_id = file_meta_for(gone)->file_id;
  // The file disappears after it was offered, before its turn.
  run.phone->on_offer = [&](const wire::FileMeta& m) {
    // Runs before the Accept is returned, and the sender opens the file after that answer, so the
    // file is surely gone by then.
    if (m.file_id == gone_id) fs::remove(gone);
    return std::optional(wire::encode_accept(m.file_id, 0, std::nullopt));
  };
  const Bytes streamed = crypto::random_bytes(600000);
  // Failures at three moments: on opening, in the middle of reading, and while the item is
  // checked. The good file comes last, to show that the ones before it did not stop the batch.
  auto report = run.send({item(gone, "gone.bin"),
                          BatchItem{StreamSource{reader_over(streamed, 5 * 65536), streamed.size()}, "bad.bin", {}},
                          item(run.rig.dir.path() / "never-there", "missing.bin"), item(pb, "b.bin")});
  ASSERT_TRUE(report) << report.error().display();
  run.stop();
  const auto& o = report->outcomes;
  EXPECT_EQ(o[0].failure, pair("source_unreadable", std::make_error_code(std::errc::no_such_file_or_directory).message()));
  EXPECT_EQ(o[0].code, ErrorCode::Io);
  EXPECT_EQ(o[0].file_id, gone_id);
  EXPECT_EQ(o[1].failure,
            pair("source_unreadable", "read: " + std::make_error_code(std::errc::io_error).message()));
  EXPECT_EQ(o[1].code, ErrorCode::Io);
  // Everything read before the error was sent and is counted, 327680 of the 600000 bytes.
  EXPECT_EQ(o[1].bytes_sent, 5u * 65536);
  EXPECT_EQ(o[2].failure->reason, "source_unreadable");
  EXPECT_EQ(o[2].code, ErrorCode::Io);
  // The missing file was never offered, so it has no id, unlike the two that failed after their
  // Offer.
  EXPECT_EQ(o[2].file_id, wire::FileId{});
  EXPECT_EQ(o[3].code, ErrorCode::Ok);
  EXPECT_EQ(run.phone->files.at(o[3].file_id).data, b);
  std::vector<std::pair<wire::FileId, std::uint64_t>> cancels;
  for (const auto& s : run.phone->seen_of(kCancel)) cancels.emplace_back(s.file_id, s.value);
  // One Cancel for each of the two offered files, in sending order, with the code of
  // ErrorCode::Io. The missing file needs none, as the phone does not know it.
  EXPECT_EQ(cancels, (std::vector<std::pair<wire::FileId, std::uint64_t>>{{gone_id, 307}, {o[1].file_id, 307}}));
  EXPECT_EQ(report->failed, 3u);
  // 327680 bytes of the broken stream and 1000 of the good file; the file that vanished adds
  // nothing.
  EXPECT_EQ(report->bytes_sent, 5u * 65536 + b.size());
}

TEST(BatchSend, AStreamCannotResume) {
  BatchRun run(true);
  run.phone->on_offer = [](const wire::FileMeta& m) {
    // Accepts from one chunk onwards, as if that much had been received before.
    return std::optional(wire::encode_accept(m.file_id, wire::kChunkSize, Bytes(32, 1)));
  };
  auto report = run.send({BatchItem{StreamSource{reader_over(Bytes(10)), std::nullopt}, "s.bin", {}}});
  ASSERT_TRUE(report) << report.error().display();
  run.stop();
  EXPECT_EQ(report->outcomes[0].failure, pair("source_unreadable", "a stream cannot resume"));
  EXPECT_EQ(report->outcomes[0].code, ErrorCode::BadOffset);
  ASSERT_EQ(run.phone->seen_of(kCancel).size(), 1u);
  // The Cancel carries the same code as the outcome, BadOffset.
  EXPECT_EQ(run.phone->seen_of(kCancel)[0].value, 309u);
  // The resume point is checked before the first step, so not even the ten bytes at hand go out.
  EXPECT_TRUE(run.phone->seen_of(kData).empty());
}

TEST(BatchSend, TheWindowHoldsTheNextFileBackUntilFileDone) {
  // The phone holds its FileDone for the first file: with a window of one
  // file the second starts only after it (held 300 ms), with the default
  // window before it (held until the second has started, a minute at most).
  for (const std::uint64_t window : {std::uint64_t{1}, std::uint64_t{256}}) {
    SCOPED_TRACE(window);
    BatchRun run(true);
    const auto p0 = run.file("0", crypto::random_bytes(1000)), p1 = run.file("1", crypto::random_bytes(1000));
    std::chrono::steady_clock::time_point done_sent{};
    // The first progress event of a file comes before its data, so an event with index 1 means
    // that the second file has passed the window.
    const auto second_has_started = [&] {
      std::lock_guard lock(run.progress_mutex);
      return std::ranges::any_of(run.progress, [](const auto& p) { return p.first.file_index == 1; });
    };
    run.phone->on_end = [&](const ReceivedFile& f) {
      if (f.meta.name == "zero") {
        if (window == 1) {
          std::this_thread::sleep_for(300ms);
        } else {
          // The limit keeps a sender that never opens its window from hanging the test; the
          // comparison at the end then fails instead.
          const auto until = std::chrono::steady_clock::now() + 60s;
          while (!second_has_started() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        }
        // Written on the phone's thread before FileDone is sent, and read by the test after stop()
        // has joined that thread.
        done_sent = std::chrono::steady_clock::now();
      }
      return std::optional(wire::encode_file_result({f.meta.file_id, ErrorCode::Ok, std::nullopt, std::nullopt}));
    };
    // The byte limit is far above the 2000 bytes sent, so the file count alone holds the second
    // file back.
    auto report = run.send({item(p0, "zero"), item(p1, "one")}, BatchOptions{window, kDefaultBytesInFlight});
    ASSERT_TRUE(report) << report.error().display();
    run.stop();
    EXPECT_EQ(report->delivered, 2u);
    std::lock_guard lock(run.progress_mutex);
    std::optional<std::chrono::steady_clock::time_point> second_started;
    for (const auto& [e, at] : run.progress)
      if (e.file_index == 1 && !second_started) second_started = at;
    ASSERT_TRUE(second_started);
    // The time is taken just before FileDone goes out, so with a window of one the second start
    // cannot come earlier.
    if (window == 1)
      EXPECT_GE(*second_started, done_sent);
    else
      EXPECT_LT(*second_started, done_sent);
  }
}

TEST(BatchSend, TheFirstAnswerStandsAndARejectStopsAStream) {
  BatchRun run(true);
  // The first file is large so that the early Reject has time to arrive before the second one's
  // turn, and the third so that its Reject comes while data is still flowing.
  const Bytes big = crypto::random_bytes(3 * wire::kChunkSize), small = crypto::random_bytes(2000),
              third = crypto::random_bytes(3 * wire::kChunkSize);
  const auto p0 = run.file("0", big), p1 = run.file("1", small), p2 = run.file("2", third);
  const wire::FileId id1 = file_meta_for(p1)->file_id, id2 = file_meta_for(p2)->file_id;
  // Limits the phone to one Reject for the third file, although more of its Data frames may
  // follow.
  bool stopped = false;
  run.phone->after_frame = [&](const wire::Frame& f, SendPhone& p) {
    if (f.type == kOffer) {
      // Accept then Reject for the second file, before its turn: the Accept stands.
      p.send(wire::encode_reject({id1, ErrorCode::RejectedByUser, std::nullopt, std::nullopt}));
    }
    // Waits until some of the third file has arrived, so the Reject meets a stream under way and
    // not an unused answer.
    if (f.type == kData && !stopped && p.files.at(id2).data.size() > 0) {
      stopped = true;
      p.send(wire::encode_reject({id2, ErrorCode::RejectedByUser, std::string("no_space"), std::string("full")}));
    }
  };
  run.phone->on_end = [&](const ReceivedFile& f) {
    // A Reject for a file that waits for its FileDone changes nothing.
    run.phone->send(wire::encode_reject({f.meta.file_id, ErrorCode::Cancelled, std::nullopt, std::nullopt}));
    // FileDone follows the stray Reject, and its Ok is what the outcomes below must show.
    return std::optional(wire::encode_file_result({f.meta.file_id, ErrorCode::Ok, std::nullopt, std::nullopt}));
  };
  auto report = run.send({item(p0, "big.bin"), item(p1, "small.bin"), item(p2, "third.bin")});
  ASSERT_TRUE(report) << report.error().display();
  run.stop();
  const auto& o = report->outcomes;
  EXPECT_EQ(o[0].code, ErrorCode::Ok);
  EXPECT_EQ(o[1].code, ErrorCode::Ok);
  // The whole content arrived, so the late Reject neither skipped the file nor cut it short.
  EXPECT_EQ(run.phone->files.at(id1).data, small);
  EXPECT_EQ(o[2].code, ErrorCode::RejectedByUser);
  EXPECT_EQ(o[2].failure, pair("no_space", "full"));
  EXPECT_GT(o[2].bytes_sent, 0u);
  // Stopped part way: more than nothing was sent, but less than the full three chunks.
  EXPECT_LT(o[2].bytes_sent, third.size());
  // A hash is reported for files streamed to their end, which this one was not.
  EXPECT_EQ(o[2].blake3, std::nullopt);
  // A file the phone itself refused needs no Cancel.
  EXPECT_TRUE(run.phone->seen_of(kCancel).empty());
  for (const auto& s : run.phone->seen_of(kFileEnd)) EXPECT_NE(s.file_id, id2);
}

TEST(BatchSend, FileDoneFailuresAndSilence) {
  {
    BatchRun run(true);
    run.phone->on_end = [](const ReceivedFile& f) {
      // "Bad Word" is not accepted as a reason, so the outcome has no failure text while its code
      // still tells what went wrong.
      return std::optional(wire::encode_file_result(
          {f.meta.file_id, ErrorCode::FileHashMismatch, std::string("Bad Word"), std::string("x")}));
    };
    auto report = run.send({item(run.file("a", Bytes(5, 1)), "a")});
    ASSERT_TRUE(report);
    EXPECT_EQ(report->outcomes[0].code, ErrorCode::FileHashMismatch);
    EXPECT_EQ(report->outcomes[0].failure, std::nullopt);
    EXPECT_EQ(report->failed, 1u);
  }
  {
    // A short time-out, so that the silence below ends the call quickly.
    BatchRun run(true, 200ms);
    // An empty optional makes the phone send no answer, so the sender waits for one that never
    // comes.
    run.phone->on_offer = [](const wire::FileMeta&) { return std::optional<wire::Frame>(); };
    auto report = run.send({item(run.file("a", Bytes(5, 1)), "a")});
    // Silence is a failure of the session, so there is no report, not even for a single file.
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), wire::error_new(ErrorCode::Busy, "timeout waiting for peer"));
    // The reply keys are removed on the failure path too; left behind, they would stay registered
    // for a call that is over.
    EXPECT_EQ(run.rig.session().pending->size(), 0u);
  }
}

}  // namespace
}  // namespace velkrin::session
