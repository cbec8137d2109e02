/*
 * Checks which host events come out of upload notices and progress reports. Both tests call the
 * handlers directly on the test's thread, without the channel or the reporter thread, and then
 * read the emitted events with take_events. The fixture pairs one phone, so a test can tell a
 * known sender from the "dev" principal and from none at all. The progress test runs a table of
 * requests, each paired with its expected event or with silence.
 */
#include "host/service/https_uploads.h"

#include <gtest/gtest.h>

#include "host/service/running_host_test_util.h"

namespace velkrin::host {
namespace {

class HttpsUploads : public testing::RunningHost {
 protected:
  // The base set-up must run first, since it provides the host whose trust store is filled here.
  // Role 1 and the unset revoked flag are what the open-link look-up compares.
  void SetUp() override {
    RunningHost::SetUp();
    identity::TrustedDevice phone;
    phone.device_id = "PHONE";
    phone.name = "Anna's phone";
    phone.role = 1;
    std::lock_guard lock(host_->trust_store()->mutex);
    host_->trust_store()->store.devices.push_back(phone);
  }
};

// Sends five notices and expects four events in the order sent. The link comes from "dev", which
// is not a paired device id, so it adds no event.
TEST_F(HttpsUploads, TextsAndFinishedUploadsBecomeEvents) {
  on_https_upload(*host_, blob::TextNotice{"id", "hello", "s", "r", "PHONE", "<b>hello</b><script>x</script>"});
  on_https_upload(*host_, blob::TextNotice{"id", "plain", "s", "r", "dev", std::nullopt});
  on_https_upload(*host_, blob::TextNotice{"id", "nobody", "s", "r", std::nullopt, std::nullopt});
  on_https_upload(*host_, blob::UploadNotice{"photo-1", "PHONE", 5, {}});
  on_https_upload(*host_, blob::OpenNotice{"id", "https://example.com/", "dev"});
  const auto seen = take_events();
  ASSERT_EQ(seen.size(), 4u);

  const auto& formatted = std::get<events::Text>(seen[0]);
  EXPECT_EQ(formatted.peer_id, "PHONE");
  EXPECT_EQ(formatted.peer, "Anna's phone");
  EXPECT_EQ(formatted.via, "https");
  ASSERT_TRUE(formatted.html);
  // Looks only for the absence of "script", so the test does not depend on the sanitiser's exact
  // markup.
  EXPECT_EQ(formatted.html->find("script"), std::string::npos);

  const auto& dev = std::get<events::Text>(seen[1]);
  EXPECT_EQ(dev.peer_id, "dev");
  EXPECT_EQ(dev.peer, "dev token");
  EXPECT_EQ(dev.html, std::nullopt);
  EXPECT_EQ(std::get<events::Text>(seen[2]).peer_id, "?");
  EXPECT_EQ(std::get<events::Text>(seen[2]).peer, "?");

  const auto& done = std::get<events::BlobProgress>(seen[3]);
  EXPECT_EQ(done.peer, "Anna's phone");
  EXPECT_EQ(done.id, "photo-1");
  EXPECT_EQ(done.stored, 5u);
  EXPECT_EQ(done.total, 5u);
  // A finished upload has no timing in its notice, so rate and elapsed time are expected at their
  // zero defaults.
  EXPECT_EQ(done.rate_bps, 0.0);
  EXPECT_EQ(done.elapsed_ms, 0u);
  EXPECT_EQ(done.status, 200);
  EXPECT_TRUE(done.done);
}

// An empty out means that the request must emit nothing; what names the case in a failure message.
struct ProgressCase {
  const char* what;
  UploadProgress in;
  std::optional<events::BlobProgress> out;
};

// With the default two seconds, the expected rate is half the bytes moved: from 1,000,000 to
// 3,000,000 gives 1,000,000 per second.
UploadProgress progress(std::uint64_t start, std::uint64_t stored, std::optional<std::uint16_t> status, bool final,
                        bool done, std::chrono::nanoseconds elapsed = std::chrono::seconds(2)) {
  UploadProgress p;
  p.total = 4'000'000;
  p.id = "b";
  p.principal = "PHONE";
  p.elapsed = elapsed;
  p.start = start;
  p.stored = stored;
  p.status = status;
  p.final = final;
  p.done = done;
  return p;
}

// The values are positional and must follow the field order of BlobProgress. The closing false is
// done, which progress reports leave unset.
events::BlobProgress expected(std::uint64_t stored, std::optional<std::uint64_t> total, double rate,
                              std::uint64_t elapsed_ms, std::optional<std::uint16_t> status) {
  return {"PHONE", "Anna's phone", "b", stored, total, rate, elapsed_ms, status, false};
}

// Ties references to all nine compared fields, so the event must outlive the comparison.
auto fields(const events::BlobProgress& b) {
  return std::tie(b.peer_id, b.peer, b.id, b.stored, b.total, b.rate_bps, b.elapsed_ms, b.status, b.done);
}

TEST_F(HttpsUploads, UploadProgressFollowsTheRequestsEnd) {
  // Apart from its principal this request would emit an event, so the missing principal alone
  // explains the silence.
  auto anonymous = progress(0, 10, std::nullopt, false, false);
  anonymous.principal.reset();
  // The total is expected only in final requests. The 409 case falls back to its start offset, yet
  // keeps the rate of 500,000 bytes in two seconds, 250,000.
  const std::vector<ProgressCase> cases = {
      {"no principal", anonymous, std::nullopt},
      {"running, not final", progress(1'000'000, 3'000'000, std::nullopt, false, false),
       expected(3'000'000, std::nullopt, 1e6, 2000, std::nullopt)},
      {"running, final", progress(0, 2'000'000, std::nullopt, true, false),
       expected(2'000'000, 4'000'000, 1e6, 2000, std::nullopt)},
      {"ended well, not final", progress(0, 2'000'000, 200, false, true),
       expected(2'000'000, std::nullopt, 1e6, 2000, 200)},
      {"ended well, final", progress(0, 4'000'000, 200, true, true), std::nullopt},
      {"final, refused", progress(1'000'000, 1'500'000, 409, true, true),
       expected(1'000'000, 4'000'000, 250'000, 2000, 409)},
      {"no time yet", progress(0, 0, std::nullopt, false, false, std::chrono::nanoseconds(0)),
       expected(0, std::nullopt, 0, 0, std::nullopt)},
  };
  for (const auto& c : cases) {
    // Drops events left from before, so that the count below belongs to this case alone.
    take_events();
    report_blob_progress(*host_, c.in);
    const auto seen = take_events();
    if (!c.out) {
      EXPECT_TRUE(seen.empty()) << c.what;
      continue;
    }
    // Must be an ASSERT: it stops the test before seen[0] is read from an empty list.
    ASSERT_EQ(seen.size(), 1u) << c.what;
    EXPECT_EQ(fields(std::get<events::BlobProgress>(seen[0])), fields(*c.out)) << c.what;
  }
}

}  // namespace
}  // namespace velkrin::host
