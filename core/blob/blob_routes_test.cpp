/*
 * Drives handle_blob_request directly, without HTTPS or the upload pipeline, and compares replies,
 * notices and kept state with exact expected values. RoutesTest gives each case a new temporary
 * folder, a store inside it and an empty text list, so nothing carries over between cases.
 * Requests go through call, which chooses the principal; blobs are written straight into the
 * store's folder, because uploads are not the handler's work. The remaining tests feed fixed input
 * to the free helpers for keys, times and replies.
 */
#include "core/blob/blob_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/blob/blob_test_util.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::blob {
namespace {

using testing::write_file;

const std::optional<std::string> kDev = std::string("dev");
// A principal other than "dev" is handled as a paired device, so these two get separate blob
// folders and separate text lists.
const std::optional<std::string> kPhoneA = std::string("aaaaaaaaaaaaaaaaaaaaaaaaaa");
const std::optional<std::string> kPhoneB = std::string("bbbbbbbbbbbbbbbbbbbbbbbbbb");
// 32 hex digits in both letter cases, so a reply that echoes the id also shows that its case is
// kept.
constexpr std::string_view kTextId = "0123456789abcdef0123456789ABCDEF";

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = *FsBlobStore::create(dir.path() / "blobs");
    state.fingerprint = "fpfpfpfpfpfpfpfpfpfpfpfpfp";
    // A fixed clock makes receivedAt predictable: 1714566896789 ms is 2024-05-01T12:34:56.789Z.
    state.wall_clock = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1714566896789)); };
  }
  // Acts as "dev" unless told otherwise. The query stays empty, and no lock is taken because the
  // test is the only user of the state.
  HandlerResult call(std::string method, std::string path, std::string body = {}, HeaderPairs headers = {},
                     const std::optional<std::string>& principal = kDev) {
    BlobRequest req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.body = to_bytes(body);
    req.headers = std::move(headers);
    return handle_blob_request(state, req, *store, principal);
  }
  // Writes the file where the handler will look for it, without begin_append, so no completion
  // marker is made and no quota applies. blob_key must accept the principal and id, since its
  // result is dereferenced here.
  void put_blob(const std::optional<std::string>& principal, std::string_view id, std::string_view content) {
    write_file(store->root() / *blob_key(principal, id), content);
  }
  // Pastes id and text in unchanged, so text must already be escaped for JSON.
  std::string text_body(std::string_view id, std::string_view text) {
    return std::string(R"({"id":")") + std::string(id) + R"(","text":")" + std::string(text) +
           R"(","sentAt":"2024-05-01T00:00:00Z"})";
  }

  platform::testing::TempDir dir;
  std::shared_ptr<FsBlobStore> store;
  BlobRouteState state;
};

TEST_F(RoutesTest, Greeting) {
  // The greeting is answered without a principal, and the body sent along has no effect on it.
  auto r = call("GET", "/v1/hello", "ignored", {}, std::nullopt);
  EXPECT_EQ(r.response.status, 200);
  EXPECT_EQ(r.response.content_type, "application/json");
  EXPECT_EQ(r.response.body_text(), R"({"fp":"fpfpfpfpfpfpfpfpfpfpfpfpfp","pv":["0.1","0.1"],"v":1})");
  EXPECT_FALSE(r.notice.has_value());
}

TEST_F(RoutesTest, NotFoundPaths) {
  struct Case {
    std::string method, path, body;
  };
  // The ids fail by a dot, by being empty, or by having 129 characters where 128 are allowed.
  // Lower-case "get" fails because methods are compared exactly, and PUT on a blob path because
  // the pipeline carries uploads out before they get here.
  const Case cases[] = {
      {"POST", "/v1/hello", ""},      {"GET", "/v1/text/", ""},           {"GET", "/v1/blob/", ""},
      {"GET", "/v1/blob/a.b", ""},    {"GET", "/v1/blob/" + std::string(129, 'a'), ""},
      {"HEAD", "/v1/blob/missing", ""}, {"HEAD", "/v1/text", ""},        {"DELETE", "/v1/blob/x", ""},
      {"PUT", "/v1/text", "x"},       {"PUT", "/v1/blob/x", ""},          {"get", "/v1/hello", ""},
      {"POST", "/v1/blob/x", ""},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.response.status, 404) << c.method << " " << c.path;
    EXPECT_EQ(r.response.body_text(), R"({"error":"not found"})") << c.method << " " << c.path;
  }
  // GET with a well-formed id has its own message; HEAD for the same missing blob, in the table
  // above, says "not found".
  auto missing = call("GET", "/v1/blob/missing");
  EXPECT_EQ(missing.response.status, 404);
  EXPECT_EQ(missing.response.body_text(), R"({"error":"no such blob"})");
}

TEST_F(RoutesTest, BodyLimitsOfTheHandler) {
  // One byte over the 1 MiB limit. A body of spaces is not JSON either, so 413 instead of 400
  // shows that the size is checked before parsing.
  auto big = call("POST", "/v1/text", std::string(1024 * 1024 + 1, ' '));
  EXPECT_EQ(big.response.status, 413);
  EXPECT_EQ(big.response.body_text(), R"({"error":"too large"})");
  auto put = call("PUT", "/v1/text", std::string(1024 * 1024 + 1, ' '));
  EXPECT_EQ(put.response.status, 404);  // a PUT may carry up to 64 MiB
}

TEST_F(RoutesTest, HeadAndDownload) {
  put_blob(kDev, "b", "0123456789");
  auto head = call("HEAD", "/v1/blob/b");
  EXPECT_EQ(head.response.status, 200);
  EXPECT_TRUE(head.response.head_only);
  EXPECT_EQ(head.response.header("X-Velkrin-Offset"), std::optional<std::string_view>("10"));
  EXPECT_EQ(head.response.header("Accept-Ranges"), std::optional<std::string_view>("bytes"));
  EXPECT_EQ(head.response.content_type, "application/octet-stream");

  auto whole = call("GET", "/v1/blob/b");
  EXPECT_EQ(whole.response.status, 200);
  // The reply names the key and range instead of holding the bytes; the pipeline opens and streams
  // them later.
  EXPECT_EQ(std::get<FileRange>(whole.response.body), (FileRange{"b", 0, 10}));

  struct Case {
    std::string range;
    std::uint16_t status;
    std::optional<FileRange> body;
    std::string content_range;
    std::string error;
  };
  // The blob has 10 bytes, at offsets 0 to 9. A suffix of 3 starts at 10 - 3 = 7, and a suffix of
  // 20 is cut down to the whole blob but still answers 206. Starting at 10 is well formed but past
  // the last byte, while lists of ranges and non-digits count as malformed; these cases give 416
  // with the length in Content-Range.
  const Case cases[] = {
      {"bytes=0-0", 206, FileRange{"b", 0, 1}, "bytes 0-0/10", ""},
      {"bytes=5-", 206, FileRange{"b", 5, 5}, "bytes 5-9/10", ""},
      {"bytes=-3", 206, FileRange{"b", 7, 3}, "bytes 7-9/10", ""},
      {"bytes=-20", 206, FileRange{"b", 0, 10}, "bytes 0-9/10", ""},
      {"bytes=10-", 416, std::nullopt, "bytes */10", R"({"error":"unsatisfiable"})"},
      {"bytes=0-5,7-8", 416, std::nullopt, "bytes */10", R"({"error":"bad range"})"},
      {"bytes=a-", 416, std::nullopt, "bytes */10", R"({"error":"bad range"})"},
  };
  for (const auto& c : cases) {
    auto r = call("GET", "/v1/blob/b", "", {{"range", c.range}});
    EXPECT_EQ(r.response.status, c.status) << c.range;
    EXPECT_EQ(r.response.header("Content-Range"), std::optional<std::string_view>(c.content_range)) << c.range;
    if (c.body) {
      EXPECT_EQ(std::get<FileRange>(r.response.body), *c.body) << c.range;
      EXPECT_EQ(r.response.header("Accept-Ranges"), std::optional<std::string_view>("bytes"));
    } else {
      EXPECT_EQ(r.response.body_text(), c.error) << c.range;
    }
  }
}

TEST_F(RoutesTest, StoreFailureIs500) {
  // A folder where the blob file should be: its length cannot be had.
  std::filesystem::create_directories(store->root() / "dir");
  // stat_len reports a folder as an error and not as an absent blob, so the reply is 500 where a
  // missing file would give 404.
  for (std::string m : {"GET", "HEAD"}) {
    auto r = call(m, "/v1/blob/dir");
    EXPECT_EQ(r.response.status, 500) << m;
    EXPECT_EQ(r.response.body_text(), R"({"error":"store"})") << m;
  }
}

TEST_F(RoutesTest, TextAcceptedAndListed) {
  // The hyphenated form of an id is accepted too and comes back as sent. The doubled backslash
  // puts a JSON escape in the body, which the notice must hold decoded, as the two UTF-8 bytes C3
  // A9.
  auto r = call("POST", "/v1/text", text_body("01234567-89ab-cdef-0123-456789ABCDEF", "hi \\u00e9"));
  EXPECT_EQ(r.response.status, 200);
  EXPECT_EQ(r.response.body_text(),
            R"({"id":"01234567-89ab-cdef-0123-456789ABCDEF","receivedAt":"2024-05-01T12:34:56.789Z"})");
  ASSERT_TRUE(r.notice.has_value());
  const auto& n = std::get<TextNotice>(*r.notice);
  EXPECT_EQ(n.text, "hi \xC3\xA9");
  EXPECT_EQ(n.principal, kDev);
  EXPECT_FALSE(n.html.has_value());

  auto list = call("GET", "/v1/text");
  // The list leaves out "formatted" when it is false, and the principal is not written out.
  EXPECT_EQ(list.response.body_text(),
            R"([{"id":"01234567-89ab-cdef-0123-456789ABCDEF","receivedAt":"2024-05-01T12:34:56.789Z",)"
            R"("sentAt":"2024-05-01T00:00:00Z","text":"hi é"}])");
}

TEST_F(RoutesTest, TextRefusals) {
  // In order: not JSON, not an object, missing fields, an id of 31 digits, an id with the non-hex
  // letter g, a number as text, arrays nested 138 deep, and a byte that is not valid UTF-8. Each
  // must be refused without throwing and without a notice.
  for (std::string body : {std::string("not json"), std::string("[1]"), std::string(R"({"id":"x"})"),
                           text_body("0123456789abcdef0123456789abcde", "t"),
                           text_body("0123456789abcdef0123456789abcdeg", "t"),
                           std::string(R"({"id":"0123456789abcdef0123456789abcdef","text":1,"sentAt":"x"})"),
                           std::string(64 * 2 + 10, '[') + std::string(64 * 2 + 10, ']'),
                           std::string("{\"id\":\"0123456789abcdef0123456789abcdef\",\"text\":\"\xFF\",\"sentAt\":\"x\"}")}) {
    auto r = call("POST", "/v1/text", body);
    EXPECT_EQ(r.response.status, 400) << body;
    EXPECT_EQ(r.response.body_text(), R"({"error":"expected {id,text,sentAt}"})");
    EXPECT_FALSE(r.notice.has_value());
  }
  // A refused request must leave nothing in the list either.
  EXPECT_TRUE(state.texts.empty());
}

TEST_F(RoutesTest, HtmlKeptUpToItsLimit) {
  // Builds a body with n bytes of html; "extra" shows that unknown fields are ignored.
  auto with_html = [&](std::size_t n) {
    return R"({"id":")" + std::string(kTextId) + R"(","text":"t","sentAt":"s","html":")" + std::string(n, 'h') +
           R"(","extra":[1,2]})";
  };
  auto kept = call("POST", "/v1/text", with_html(0x60000));
  ASSERT_EQ(kept.response.status, 200);
  EXPECT_EQ(std::get<TextNotice>(*kept.notice).html.value_or("").size(), 0x60000u);
  // One byte over kHtmlMaxBytes loses only the html: the text itself is still accepted with 200.
  auto dropped = call("POST", "/v1/text", with_html(0x60001));
  ASSERT_EQ(dropped.response.status, 200);
  EXPECT_FALSE(std::get<TextNotice>(*dropped.notice).html.has_value());
  // Empty html counts as none, so this text is not marked as formatted.
  auto empty = call("POST", "/v1/text", with_html(0));
  EXPECT_FALSE(std::get<TextNotice>(*empty.notice).html.has_value());
  const auto listed = call("GET", "/v1/text");
  const auto list = listed.response.body_text();
  // Three texts are listed but only the first kept its html. Equal first and last positions mean a
  // single match; the next check rules out that both searches found nothing.
  EXPECT_EQ(list.find("\"formatted\":true"), list.rfind("\"formatted\":true"));  // once
  EXPECT_TRUE(list.starts_with(R"([{"formatted":true,"id":)"));
}

TEST_F(RoutesTest, TextListKeepsTheNewestThousand) {
  // All 1001 posts use the same id, so this also shows that a repeated id adds a record instead of
  // replacing the earlier one. With room for 1000, only t0 is dropped.
  for (int i = 0; i < 1001; ++i) {
    ASSERT_EQ(call("POST", "/v1/text", text_body(kTextId, "t" + std::to_string(i))).response.status, 200);
  }
  ASSERT_EQ(state.texts.size(), 1000u);
  EXPECT_EQ(state.texts.front().text, "t1");
  EXPECT_EQ(state.texts.back().text, "t1000");
}

TEST_F(RoutesTest, EachPhoneKeepsItsOwnNewestTexts) {
  state.text_limit = 3;
  // ASSERT_EQ needs a function returning void and leaves only this lambda when it fails, not the
  // whole test.
  auto post = [&](const std::optional<std::string>& who, std::string_view text) {
    ASSERT_EQ(call("POST", "/v1/text", text_body(kTextId, text), {}, who).response.status, 200);
  };
  auto listed = [&](const std::optional<std::string>& who) {
    std::vector<std::string> texts;
    for (const auto& j : nlohmann::json::parse(call("GET", "/v1/text", "", {}, who).response.body_text())) {
      texts.push_back(j.at("text").get<std::string>());
    }
    return texts;
  };
  using List = std::vector<std::string>;
  // b0 arrives first, so it sits at the front of the shared deque. Trimming phone A must therefore
  // skip it and remove a0 and a1 from further back.
  post(kPhoneB, "b0");
  for (const char* t : {"a0", "a1", "a2", "a3", "a4"}) post(kPhoneA, t);
  post(kPhoneB, "b1");
  // A busy phone pushes out only its own oldest texts.
  EXPECT_EQ(listed(kPhoneA), (List{"a2", "a3", "a4"}));
  EXPECT_EQ(listed(kPhoneB), (List{"b0", "b1"}));
  // "dev" sees both phones' texts in order of arrival, which here is more than the limit of 3,
  // because the limit applies to each principal and not to the listing.
  EXPECT_EQ(listed(kDev), (List{"b0", "a2", "a3", "a4", "b1"}));
  for (const char* t : {"b2", "b3"}) post(kPhoneB, t);
  EXPECT_EQ(listed(kPhoneB), (List{"b1", "b2", "b3"}));
  EXPECT_EQ(listed(kPhoneA), (List{"a2", "a3", "a4"}));
  // A text sent by "dev" counts against "dev" alone, so d0 pushes out none of the phones' six
  // texts.
  post(kDev, "d0");
  EXPECT_EQ(listed(kDev), (List{"a2", "a3", "a4", "b1", "b2", "b3", "d0"}));
}

// Long texts are bounded by their bytes: a phone's oldest give way once its
// texts pass the byte limit, whatever their count, and another phone's stay.
TEST_F(RoutesTest, EachPhonesTextsAreBoundedByTheirBytes) {
  // 900 KiB stays below the 1 MiB request limit, yet 40 such texts come to far more than the 16
  // MiB kept per principal.
  const std::string big(900 * 1024, 'x');
  auto post = [&](const std::optional<std::string>& who, const std::string& text) {
    ASSERT_EQ(call("POST", "/v1/text", text_body(kTextId, text), {}, who).response.status, 200);
  };
  post(kPhoneB, "small");
  for (int i = 0; i < 40; ++i) post(kPhoneA, std::to_string(i) + big);
  std::uint64_t a_bytes = 0;
  std::size_t a_count = 0;
  // Adds up what is left of phone A. A late record costs 921602 bytes of text plus 32 for the id,
  // 20 for sentAt and 24 for receivedAt, 921678 in all, so 18 fit into 16777216 bytes.
  for (const auto& r : state.texts) {
    if (r.principal != kPhoneA) continue;
    a_bytes += text_bytes(r);
    ++a_count;
  }
  EXPECT_LE(a_bytes, kTextBytesLimit);
  // One more record of the same size would pass the limit, so trimming stopped as soon as the rest
  // fitted.
  EXPECT_GT(a_bytes + text_bytes(state.texts.back()), kTextBytesLimit) << "no more given way than needed";
  EXPECT_EQ(state.texts.back().text, "39" + big) << "the newest stays";
  EXPECT_EQ(state.texts.front().text, "small") << "another phone's text stays";
  EXPECT_LT(a_count, 40u);
  // The cost counts every field a phone chooses.
  TextRecord r{"i", "tt", "sss", "rrrr", false, std::nullopt};
  // The lengths 1, 2, 3 and 4 differ, so a field left out of the sum would show in the total.
  EXPECT_EQ(text_bytes(r), 10u);
}

TEST_F(RoutesTest, TextsAndBlobsBelongToTheirPhone) {
  // Both phones use the same text id, so what separates the records is the principal and not the
  // id.
  ASSERT_EQ(call("POST", "/v1/text", text_body(kTextId, "from a"), {}, kPhoneA).response.status, 200);
  ASSERT_EQ(call("POST", "/v1/text", text_body(kTextId, "from b"), {}, kPhoneB).response.status, 200);
  const auto a_list = std::string(call("GET", "/v1/text", "", {}, kPhoneA).response.body_text());
  EXPECT_NE(a_list.find("from a"), std::string::npos);
  EXPECT_EQ(a_list.find("from b"), std::string::npos);
  const auto dev_list = std::string(call("GET", "/v1/text", "", {}, kDev).response.body_text());
  EXPECT_NE(dev_list.find("from a"), std::string::npos);
  EXPECT_NE(dev_list.find("from b"), std::string::npos);

  put_blob(kPhoneA, "photo", "secret");
  EXPECT_EQ(call("HEAD", "/v1/blob/photo", "", {}, kPhoneA).response.status, 200);
  EXPECT_EQ(call("HEAD", "/v1/blob/photo", "", {}, kPhoneB).response.status, 404);
  EXPECT_EQ(call("GET", "/v1/blob/photo", "", {}, kPhoneB).response.status, 404);
  // "dev" reads every text but not every blob: its key is plain "photo" in the flat folder, while
  // this file lies under phone A's folder.
  EXPECT_EQ(call("GET", "/v1/blob/photo", "", {}, kDev).response.status, 404);
}

TEST_F(RoutesTest, OpenLink) {
  auto body = [](std::string_view url) {
    return R"({"id":")" + std::string(kTextId) + R"(","url":")" + std::string(url) + R"("})";
  };
  auto ok = call("POST", "/v1/open", body("https://example.com/a"), {}, kPhoneA);
  EXPECT_EQ(ok.response.status, 200);
  EXPECT_EQ(ok.response.body_text(), R"({"id":"0123456789abcdef0123456789ABCDEF","result":"accepted"})");
  ASSERT_TRUE(ok.notice.has_value());
  EXPECT_EQ(std::get<OpenNotice>(*ok.notice).url, "https://example.com/a");
  EXPECT_EQ(std::get<OpenNotice>(*ok.notice).principal, kPhoneA);

  // A refused link still echoes the id, with the reason in "result", and sends no notice, so the
  // host has nothing to open.
  auto ftp = call("POST", "/v1/open", body("ftp://example.com"));
  EXPECT_EQ(ftp.response.status, 422);
  EXPECT_EQ(ftp.response.body_text(), R"({"id":"0123456789abcdef0123456789ABCDEF","result":"scheme"})");
  EXPECT_FALSE(ftp.notice.has_value());
  auto bad = call("POST", "/v1/open", body("https:nothing"));
  EXPECT_EQ(bad.response.body_text(), R"({"id":"0123456789abcdef0123456789ABCDEF","result":"invalid"})");

  // A malformed id gives 400 and the error form, although the link itself has an accepted scheme.
  auto refused = call("POST", "/v1/open", R"({"id":"x","url":"https://a"})");
  EXPECT_EQ(refused.response.status, 400);
  EXPECT_EQ(refused.response.body_text(), R"({"error":"expected {id,url}"})");
}

TEST(BlobKey, Forms) {
  EXPECT_EQ(blob_key(kDev, "abc"), std::optional<std::string>("abc"));
  EXPECT_EQ(blob_key(kPhoneA, "abc"), std::optional<std::string>("device.aaaaaaaaaaaaaaaaaaaaaaaaaa/abc"));
  EXPECT_EQ(blob_key(std::nullopt, "abc"), std::nullopt);
  // A principal that is empty or holds path characters gives no key, so it cannot lead outside the
  // store's folder.
  EXPECT_EQ(blob_key(std::string("../x"), "abc"), std::nullopt);
  EXPECT_EQ(blob_key(std::string(""), "abc"), std::nullopt);
  // Dots are refused in ids even for "dev"; the store uses the ".done" ending for its own marker
  // files.
  EXPECT_EQ(blob_key(kDev, "a.b"), std::nullopt);
}

TEST(UtcText, Form) {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  EXPECT_EQ(utc_text(system_clock::time_point(milliseconds(1714566896789))), "2024-05-01T12:34:56.789Z");
  EXPECT_EQ(utc_text(system_clock::time_point(milliseconds(5))), "1970-01-01T00:00:00.005Z");
  // Times before 1970 are clamped to the epoch instead of giving a negative or earlier date.
  EXPECT_EQ(utc_text(system_clock::time_point(milliseconds(-5000))), "1970-01-01T00:00:00.000Z");
  // The form has a fixed width: 19 characters up to the seconds, 4 for the milliseconds and 1 for
  // the Z.
  EXPECT_EQ(utc_now_text().size(), 24u);
}

TEST(Replies, UploadReplies) {
  auto done = upload_done_reply("b", 42, crypto::Sha256Digest{});
  EXPECT_EQ(done.body_text(), R"({"id":"b","offset":42})");
  EXPECT_EQ(done.header("X-Velkrin-Offset"), std::optional<std::string_view>("42"));
  // The digest is written as hex, two digits for each of its 32 bytes.
  EXPECT_EQ(done.header("X-Velkrin-SHA256"), std::optional<std::string_view>(std::string(64, '0')));
  auto busy = upload_conflict_reply(true, 7);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body_text(), R"({"error":"blob busy"})");
  // Header lookup ignores letter case.
  EXPECT_EQ(busy.header("x-velkrin-offset"), std::optional<std::string_view>("7"));
  EXPECT_EQ(upload_conflict_reply(false, 7).body_text(), R"({"error":"offset mismatch"})");
  auto bare = bare_reply(500);
  EXPECT_EQ(bare.status, 500);
  // A bare reply has no body alternative set at all, which differs from holding an empty Bytes.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(bare.body));
}

}  // namespace
}  // namespace velkrin::blob
