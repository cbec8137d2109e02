/*
 * Drives the blob server's upload steps directly, with a store in a temporary directory and a
 * hand-moved clock instead of a network. An upload runs through begin_upload, which gives either a
 * context or a finished reply, then write_upload_chunk for each piece, where an empty optional
 * means the piece was taken, then finish_upload. The fixture's callbacks collect progress reports
 * and notices in its vectors, and the tests compare replies with the files found on disk. Two
 * hand-built cases put a counting writer into the context to reach limits and failures cheaply.
 * The last tests check the drain plan and the reply head as plain functions of their inputs.
 */
#include "host/https/blob_pipeline.h"

#include <gtest/gtest.h>

#include "core/blob/blob_test_util.h"
#include "core/crypto/hash.h"
#include "core/encoding/encoding.h"
#include "core/testing/manual_clock.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::host {
namespace {

using blob::testing::read_file_text;
using blob::testing::write_file;

// The principal the fixture's authorizer gives for "ok"; its blobs lie directly in the store's
// root.
const std::optional<std::string> kDev = std::string("dev");
// Any other principal, used here as a phone: its blobs go to a folder named "device." plus this
// string.
const std::optional<std::string> kPhone = std::string("pppppppppppppppppppppppppp");

std::string sha_hex(std::string_view s) { return encoding::hex_encode(ByteView(crypto::sha256(as_bytes(s)))); }

class PipelineTest : public ::testing::Test {
 protected:
  // The store must exist before the server, which is built around it. The callbacks capture the
  // fixture, so the vectors fill while a test runs.
  void SetUp() override {
    store = *blob::FsBlobStore::create(dir.path() / "blobs");
    server = make_blob_server(
        [this](const UploadProgress& p) { reports.push_back(p); }, store,
        [](const blob::HeaderPairs& h, const RequestOrigin&) -> std::optional<std::string> {
          // A missing header yields nullopt, which compares unequal to "ok", so no separate
          // presence check is needed.
          if (blob::find_header(h, "authorization") == std::optional<std::string_view>("ok")) return "dev";
          return std::nullopt;
        },
        "fp", [this](blob::BlobNotice n) { notices.push_back(std::move(n)); }, BlobServerOptions{kBodyIdleTimeout, &clock});
  }
  // Uploads as the dev principal unless told otherwise. The principal is passed in directly, so
  // the authorizer plays no part in these tests.
  std::variant<UploadContext, blob::BlobResponse> begin(std::string id, blob::QueryPairs query,
                                                        blob::HeaderPairs headers = {},
                                                        const std::optional<std::string>& who = kDev) {
    return server->begin_upload("/v1/blob/" + id, query, headers, who);
  }
  // Unwraps a begin that must succeed. After a refusal the EXPECT records the failure and std::get
  // throws, so the test ends there. The context is moved out because it owns its writer.
  UploadContext ctx_of(std::variant<UploadContext, blob::BlobResponse> v) {
    EXPECT_TRUE(std::holds_alternative<UploadContext>(v));
    return std::move(std::get<UploadContext>(v));
  }

  // The directory and the clock come before the store and the server, so they are destroyed after
  // them; the server holds a pointer to the clock.
  platform::testing::TempDir dir;
  velkrin::testing::ManualClock clock;
  std::shared_ptr<blob::FsBlobStore> store;
  std::shared_ptr<BlobServer> server;
  std::vector<UploadProgress> reports;
  std::vector<blob::BlobNotice> notices;
};

TEST_F(PipelineTest, AuthorizerAndHandler) {
  EXPECT_EQ(server->authorize({{"authorization", "ok"}}, {}), kDev);
  EXPECT_EQ(server->authorize({}, {}), std::nullopt);
  blob::BlobRequest hello{"GET", "/v1/hello", {}, {}, {}};
  // The first "fp" is the key, the second the string handed to make_blob_server in SetUp.
  EXPECT_EQ(server->run_handler(hello, std::nullopt).response.body_text(), R"({"fp":"fp","pv":["0.1","0.1"],"v":1})");
}

TEST_F(PipelineTest, OffsetsAndConflicts) {
  // Written behind the server's back: the offsets below are compared with the length on disk, 5.
  write_file(store->root() / "b", "12345");
  // One plus sign is allowed (see "+5" below), but a bare sign, any minus sign, even on zero, and
  // trailing text are not. The last value has twenty digits and exceeds 64 bits, so it must be
  // refused rather than wrap.
  for (std::string bad : {"", "+", "-0", "-5", "5x", "99999999999999999999"}) {
    auto r = begin("b", {{"offset", bad}});
    ASSERT_TRUE(std::holds_alternative<blob::BlobResponse>(r)) << bad;
    EXPECT_EQ(std::get<blob::BlobResponse>(r).status, 400);
    EXPECT_EQ(std::get<blob::BlobResponse>(r).body_text(), R"({"error":"bad offset"})");
  }
  // Without an offset the upload starts at 0, which does not match the 5 stored bytes. The reply
  // names the real length, so a client can resume from there.
  auto mismatch = std::get<blob::BlobResponse>(begin("b", {}));
  EXPECT_EQ(mismatch.status, 409);
  EXPECT_EQ(mismatch.body_text(), R"({"error":"offset mismatch"})");
  EXPECT_EQ(mismatch.header("X-Velkrin-Offset"), std::optional<std::string_view>("5"));

  // This context stays alive to the end of the test and so keeps the id taken.
  auto first = ctx_of(begin("b", {{"offset", "+5"}}));
  EXPECT_EQ(first.start_offset, 5u);
  // The offset is right this time, so only the open upload can cause the 409.
  auto busy = std::get<blob::BlobResponse>(begin("b", {{"offset", "5"}}));
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body_text(), R"({"error":"blob busy"})");
  EXPECT_EQ(busy.header("X-Velkrin-Offset"), std::optional<std::string_view>("5"));
}

TEST_F(PipelineTest, PiecesThenFinishWithoutFinal) {
  // The digest covers this request's bytes across both pieces, not each piece on its own.
  auto ctx = ctx_of(begin("b", {{"offset", "0"}, {"final", "true"}}, {{"x-velkrin-sha256", sha_hex("abcdef")}}));
  EXPECT_FALSE(ctx.final);  // only "1" marks the last piece
  EXPECT_FALSE(server->write_upload_chunk(ctx, as_bytes("abc")).has_value());
  EXPECT_FALSE(server->write_upload_chunk(ctx, as_bytes("def")).has_value());
  auto done = server->finish_upload(ctx);
  EXPECT_EQ(done.response.status, 200);
  EXPECT_EQ(done.response.body_text(), R"({"id":"b","offset":6})");
  EXPECT_EQ(done.response.header("X-Velkrin-Offset"), std::optional<std::string_view>("6"));
  // Without the final mark the blob is not complete yet, so there is neither a whole-blob digest
  // nor a notice, although the bytes are stored.
  EXPECT_EQ(done.response.header("X-Velkrin-SHA256"), std::nullopt);
  EXPECT_FALSE(done.notice.has_value());
  EXPECT_EQ(read_file_text(store->root() / "b"), "abcdef");
}

TEST_F(PipelineTest, DigestHeaderComparedLowerCased) {
  std::string upper = sha_hex("xyz");
  // std::toupper needs a value in unsigned char's range; a negative char would be undefined
  // behaviour.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // No offset is given, and the default of 0 fits a blob that does not exist yet.
  auto ctx = ctx_of(begin("u", {}, {{"x-velkrin-sha256", upper}}));
  ASSERT_FALSE(server->write_upload_chunk(ctx, as_bytes("xyz")).has_value());
  EXPECT_EQ(server->finish_upload(ctx).response.status, 200);
}

TEST_F(PipelineTest, DigestMismatchRollsBack) {
  write_file(store->root() / "m", "keep");
  // A well-formed digest of other bytes, a string too short for a digest, and the right digest
  // behind a space: the value is not trimmed before the comparison.
  for (std::string header : {sha_hex("other"), std::string("abc"), " " + sha_hex("more")}) {
    // Each round can start at 4 again only because the round before cut the blob back to "keep".
    auto ctx = ctx_of(begin("m", {{"offset", "4"}}, {{"x-velkrin-sha256", header}}));
    ASSERT_FALSE(server->write_upload_chunk(ctx, as_bytes("more")).has_value());
    auto r = server->finish_upload(ctx);
    EXPECT_EQ(r.response.status, 422) << header;
    EXPECT_EQ(r.response.body_text(), R"({"error":"sha256 mismatch"})");
    EXPECT_EQ(read_file_text(store->root() / "m"), "keep");
  }
  // The id is free again.
  EXPECT_TRUE(std::holds_alternative<UploadContext>(begin("m", {{"offset", "4"}})));
}

TEST_F(PipelineTest, FinalEmptyPieceHashesWholeBlob) {
  auto first = ctx_of(begin("f", {}, {}, kPhone));
  ASSERT_FALSE(server->write_upload_chunk(first, as_bytes("hello world")).has_value());
  ASSERT_EQ(server->finish_upload(first).response.status, 200);
  // Starts at the stored length, 11, and writes nothing. The digest must therefore come from the
  // bytes already in the store, as the hash of this empty piece would differ.
  auto last = ctx_of(begin("f", {{"offset", "11"}, {"final", "1"}}, {}, kPhone));
  auto r = server->finish_upload(last);
  EXPECT_EQ(r.response.status, 200);
  EXPECT_EQ(r.response.header("X-Velkrin-SHA256"), std::optional<std::string_view>(sha_hex("hello world")));
  ASSERT_TRUE(r.notice.has_value());
  const auto& n = std::get<blob::UploadNotice>(*r.notice);
  EXPECT_EQ(n.id, "f");
  EXPECT_EQ(n.principal, kPhone);
  // The length is that of the whole blob, not the 0 bytes of this last request.
  EXPECT_EQ(n.len, 11u);
  EXPECT_EQ(encoding::hex_encode(ByteView(n.sha256)), sha_hex("hello world"));
  // It went to the phone's own folder.
  EXPECT_EQ(read_file_text(store->root() / ("device." + *kPhone) / "f"), "hello world");
}

// Stands for a writer that has already taken most of a request's bytes.
class CountingWriter final : public blob::BlobWriter {
 public:
  explicit CountingWriter(std::uint64_t written) : written_(written) {}
  std::expected<void, blob::ProtocolError> append(ByteView bytes) override {
    // Fails before either count changes, so a refused piece is not counted as written.
    if (fail_append) return std::unexpected(blob::ProtocolError::io_errno(28));
    written_ += bytes.size();
    ++appends;
    return {};
  }
  std::uint64_t written() const override { return written_; }
  std::uint64_t start_offset() const override { return 0; }
  const std::string& key() const override { return key_; }
  std::expected<std::uint64_t, blob::ProtocolError> finish() override {
    if (fail_finish) return std::unexpected(blob::ProtocolError::io_errno(5));
    return written_;
  }
  int appends = 0;
  bool fail_append = false;
  bool fail_finish = false;

 private:
  std::uint64_t written_;
  std::string key_ = "k";
};

TEST_F(PipelineTest, PieceOverTheRequestLimitIsRefusedBeforeWriting) {
  UploadContext ctx;
  // Starting the count 2 bytes below the limit tests the boundary without sending a full body:
  // "ab" lands on it exactly, and "x" would be one byte over.
  auto writer = std::make_unique<CountingWriter>(blob::kPutBodyLimit - 2);
  // The context takes ownership of the writer; the raw pointer is good only as long as ctx.writer
  // holds it.
  auto* counting = writer.get();
  ctx.writer = std::move(writer);
  ctx.hasher.emplace();
  EXPECT_FALSE(server->write_upload_chunk(ctx, as_bytes("ab")).has_value());  // exactly the limit
  auto refusal = server->write_upload_chunk(ctx, as_bytes("x"));
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->status, 413);
  EXPECT_EQ(refusal->body_text(), R"({"error":"chunk too large"})");
  // Still one append: the refusal came before the writer saw the second piece.
  EXPECT_EQ(counting->appends, 1);
}

TEST_F(PipelineTest, StoreFailuresAre500) {
  UploadContext ctx;
  auto writer = std::make_unique<CountingWriter>(0);
  auto* w = writer.get();
  ctx.writer = std::move(writer);
  ctx.id = "k";
  w->fail_append = true;
  auto refusal = server->write_upload_chunk(ctx, as_bytes("abc"));
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->status, 500);
  EXPECT_EQ(refusal->body_text(), R"({"error":"store"})");
  // The failed append left the writer in the context, so the same one can now be made to fail in
  // finish.
  w->fail_append = false;
  w->fail_finish = true;
  auto finished = server->finish_upload(ctx);
  EXPECT_EQ(finished.response.status, 500);
  EXPECT_EQ(finished.response.body_text(), R"({"error":"store"})");
  // finish_upload gives up the writer even when it fails, so w dangles from here on and must not
  // be used.
  EXPECT_EQ(ctx.writer, nullptr);
}

// A phone over its share of the store is told so (507 "quota"), not that
// the disk is broken; its request's bytes are taken out again.
TEST(PipelineQuota, AnUploadOverTheSharesIs507Quota) {
  platform::testing::TempDir dir;
  // Needs a store of its own for the small share of 8 bytes: the first 5 fit, and 5 more would
  // make 10.
  auto store = *blob::FsBlobStore::create(dir.path() / "blobs", platform::real_file_system(), {.max_owner_bytes = 8});
  auto server = make_blob_server(
      [](const UploadProgress&) {}, store,
      [](const blob::HeaderPairs&, const RequestOrigin&) -> std::optional<std::string> { return std::nullopt; }, "fp",
      [](blob::BlobNotice) {});
  auto begun = server->begin_upload("/v1/blob/q", {{"offset", "0"}}, {}, kPhone);
  ASSERT_TRUE(std::holds_alternative<UploadContext>(begun));
  auto& ctx = std::get<UploadContext>(begun);
  EXPECT_FALSE(server->write_upload_chunk(ctx, as_bytes("12345")));
  auto refusal = server->write_upload_chunk(ctx, as_bytes("12345"));
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->status, 507);
  EXPECT_EQ(refusal->body_text(), R"({"error":"quota"})");
  // Dropping an unfinished writer undoes the request. The blob was new, so no length is left to
  // report, not even the 5 bytes that were accepted.
  ctx.writer.reset();
  EXPECT_EQ(store->blob_len(*blob::blob_key(kPhone, "q")).value(), std::nullopt);
}

TEST_F(PipelineTest, ProgressIsThrottled) {
  auto ctx = ctx_of(begin("p", {}));
  auto tracker = server->make_tracker(ctx, 10 * kUploadPiece);
  for (std::uint64_t i = 1; i <= 10; ++i) {
    // The clock moves after each call, so the ten appends fall at 0, 5, up to 45 ms, and the loop
    // leaves it at 50 ms.
    tracker.after_append(i * kUploadPiece);
    clock.advance(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(reports.size(), 1u);  // all ten within 100 ms: the first only
  EXPECT_EQ(reports[0].stored, kUploadPiece);
  EXPECT_EQ(reports[0].total, std::optional<std::uint64_t>(10 * kUploadPiece));
  // Time is counted from the first append, not from the making of the tracker, so the first report
  // shows 0.
  EXPECT_EQ(reports[0].elapsed, std::chrono::nanoseconds(0));
  clock.advance(std::chrono::milliseconds(60));
  tracker.after_append(10 * kUploadPiece + 1);  // 110 ms and 9 MiB since the first report
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].elapsed, std::chrono::milliseconds(110));
  // The closing report is exempt from throttling: no time has passed since the report before it.
  tracker.end(200, 10 * kUploadPiece + 1);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_TRUE(reports[2].done);
  EXPECT_EQ(reports[2].status, std::optional<std::uint16_t>(200));
  EXPECT_EQ(reports[2].stored, 10 * kUploadPiece + 1);
}

TEST_F(PipelineTest, EndReportWithoutAppendHasNoElapsedTime) {
  write_file(store->root() / "e", "abc");
  auto ctx = ctx_of(begin("e", {{"offset", "3"}}));
  auto tracker = server->make_tracker(ctx, std::nullopt);
  // These three seconds must not show up below, because elapsed time starts with an append and
  // there is none.
  clock.advance(std::chrono::seconds(3));
  tracker.end(408, 0);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].elapsed, std::chrono::nanoseconds(0));
  EXPECT_EQ(reports[0].start, 3u);
  // end was given 0, but the report does not fall below the offset the upload started at.
  EXPECT_EQ(reports[0].stored, 3u);
  EXPECT_EQ(reports[0].total, std::nullopt);
}

TEST(DrainPlan, Table) {
  using K = DrainPlan::Kind;
  auto reply = [](std::uint16_t status, bool close = false) {
    blob::BlobResponse r;
    r.status = status;
    r.close = close;
    return r;
  };
  constexpr std::uint64_t MiB = 1024 * 1024;
  struct Case {
    const char* what;
    blob::BlobResponse reply;
    // Empty for a chunked body, whose length is not known beforehand.
    std::optional<std::uint64_t> declared;
    std::uint64_t read;
    // not_401 is false where the authorizer turned the request down, and it decides the plan even
    // if the status is not 401, as the "409 from the authorizer flag" row shows.
    bool done, not_401, cont;
    DrainPlan want;
  };
  // What is left unread decides most rows. After a 409, 10 MiB are drained within 60 s, 66 MiB
  // close the connection, and a chunked body is read up to 65 MiB. After the authorizer's refusal
  // 100 bytes get 5 s, while 2 MiB close at once.
  const Case cases[] = {
      {"body read through", reply(409), 10, 10, true, true, false, {K::send}},
      {"continue, nothing read", reply(401), 100, 0, false, false, true, {K::close_now}},
      {"413 over the limit", reply(413, true), 100 * MiB, 0, false, true, false, {K::send}},
      {"408", reply(408, true), std::nullopt, 5, false, true, false, {K::send}},
      {"422", reply(422), 10, 5, false, true, false, {K::send}},
      {"409, 10 MiB left", reply(409), 10 * MiB, 0, false, true, false,
       {K::drain, 10 * MiB, std::chrono::seconds(60), true}},
      {"409, too much left", reply(409), 66 * MiB, 0, false, true, false, {K::close_now}},
      {"409, chunked", reply(409), std::nullopt, 0, false, true, false,
       {K::drain, 65 * MiB, std::chrono::seconds(60), true}},
      {"401 of 2 MiB", reply(401, true), 2 * MiB, 0, false, false, false, {K::close_now}},
      {"401 of 100 bytes", reply(401, true), 100, 0, false, false, false,
       {K::drain, 100, std::chrono::seconds(5), false}},
      {"409 from the authorizer flag", reply(409), 100, 0, false, false, false,
       {K::drain, 100, std::chrono::seconds(5), false}},
      {"500, chunked", reply(500), std::nullopt, 3, false, true, false,
       {K::drain, MiB, std::chrono::seconds(5), false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_reply_after_drain(c.reply, c.declared, c.read, c.done, c.not_401, c.cont), c.want) << c.what;
  }
}

TEST(ReplyHead, Lines) {
  auto r = blob::error_reply(404, "not found");
  r.headers.push_back({"X-Good", "1"});
  // A name with a space is not a valid header name, so the pair is left out.
  r.headers.push_back({"Bad Name", "1"});
  // Sent as it is, the line break would start a header line of its own; the whole pair is dropped
  // instead of being cut.
  r.headers.push_back({"X-Bad-Value", "a\r\nInjected: yes"});
  // Length and connection are worked out by reply_head itself, so values set by a handler are
  // ignored: 21 is the size of {"error":"not found"}, not 999.
  r.headers.push_back({"Content-Length", "999"});
  r.headers.push_back({"Connection", "keep-alive"});
  const auto head = reply_head(r, false);
  EXPECT_EQ(head.status, 404);
  const blob::HeaderPairs want = {{"content-type", "application/json"}, {"X-Good", "1"}, {"content-length", "21"}};
  EXPECT_EQ(head.headers, want);
  EXPECT_FALSE(head.close);

  blob::BlobResponse file;
  // Not a three-digit status, so it goes out as 500.
  file.status = 1000;
  // The last number is a length, not an end position: the reply announces 7 bytes, not 4.
  file.body = blob::FileRange{"k", 3, 7};
  const auto h2 = reply_head(file, true);
  EXPECT_EQ(h2.status, 500);
  EXPECT_EQ(h2.content_length, 7u);
  const blob::HeaderPairs want2 = {{"connection", "close"}, {"content-length", "7"}};
  EXPECT_EQ(h2.headers, want2);
}

}  // namespace
}  // namespace velkrin::host
