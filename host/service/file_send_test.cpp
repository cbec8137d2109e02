#include "host/service/file_send.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/text/utf8.h"
#include "core/wire/control_messages.h"
#include "host/service/delivery_test_util.h"
#include "platform/path_text.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::host {
namespace {

using namespace std::chrono_literals;
using session::testkit::SessionRig;
using testkit::add_phone;
using testkit::make_host;

namespace stdfs = std::filesystem;

// The phone's first frame after the send must be the Pong to its Ping: the
// PC wrote nothing before it.
void expect_nothing_was_sent(SessionRig& rig) {
  rig.phone.send(wire::encode_ping(77));
  auto frame = rig.phone.read();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->type, static_cast<std::uint8_t>(wire::FrameType::Pong)) << "a frame came before the Pong";
}

bool no_published_names(Host& host) {
  std::lock_guard lock(host.tables.outgoing_mutex);
  return host.tables.outgoing_names.empty();
}

std::string send_result_text(const DeliveryResult& r) {
  if (std::holds_alternative<Delivered>(r)) return "delivered";
  if (std::holds_alternative<Queued>(r)) return "queued";
  const auto& f = std::get<Failed>(r).failure;
  return "failed " + f.reason.value_or("-") + (f.refused_locally ? " local" : " remote");
}

// A file whose name this system allows and the phone's inbox refuses: 100
// CJK characters (300 bytes of UTF-8, too long for one name) where names are
// counted in UTF-16 units, else a DEL character, else a backslash.
stdfs::path file_with_refused_name(const stdfs::path& folder) {
  std::string cjk;
  for (int i = 0; i < 100; ++i) cjk += "\xe5\xad\x97";  // U+5B57
  for (const std::string& name : {cjk + ".txt", std::string("del\x7f.txt"), std::string("back\\slash.txt")}) {
    const auto path = folder / platform::path_from_utf8(name);
    platform::testing::write_file(path, "x");
    std::error_code ec;
    if (stdfs::is_regular_file(path, ec) && path.filename() == platform::path_from_utf8(name)) return path;
  }
  ADD_FAILURE() << "no refused name can be made here";
  return folder / "none";
}

// Files that can never be sent end as failed, refused by the PC, with no
// frame written to either phone: a name the phone's inbox would refuse, a
// missing file, a folder, a path without a name, a name that is not text.
TEST(FileSend, FilesThatCanNeverBeSentFailWithoutAFrame) {
  platform::testing::TempDir dir{"velkrin_file_send"};
  const auto refused_name = file_with_refused_name(dir.path());
  stdfs::create_directories(dir / "folder");
  // Where the system's names are bytes, a name that is not UTF-8; elsewhere
  // the conversion makes it text and the case has nothing to show.
  const stdfs::path not_text = dir.path() / platform::path_from_utf8("name-\xff\xfe.bin");
  platform::testing::write_file(not_text, "bytes");
  const bool names_are_bytes = !text::is_valid_utf8(platform::path_utf8(not_text.filename()));

  struct Case {
    stdfs::path path;
    std::string expected;
  };
  const Case cases[] = {
      {refused_name, "failed bad_name local"},
      {dir / "missing.txt", "failed source_unreadable local"},
      {dir / "no-folder" / "missing.txt", "failed source_unreadable local"},
      {dir / "folder", "failed source_unreadable local"},
      {stdfs::path(), "failed bad_name local"},
      {not_text, "failed bad_name local"},
  };
  for (const auto& c : cases) {
    if (c.path == not_text && !names_are_bytes) continue;
    SCOPED_TRACE(platform::path_utf8(c.path));
    SessionRig a, b;
    a.start();
    b.start();
    auto host = make_host(dir / "data");
    ASSERT_TRUE(host);
    add_phone(*host, "A", a);
    add_phone(*host, "B", b);
    const auto result = send_item_to_phones(host, OutgoingFile{c.path});
    EXPECT_EQ(send_result_text(result), c.expected);
    expect_nothing_was_sent(a);
    expect_nothing_was_sent(b);
    EXPECT_TRUE(no_published_names(*host));
  }
}

// The name refusal is each phone's, in the phone's record, with the words
// that say nothing was sent.
TEST(FileSend, ARefusedNameNamesTheFirstPhone) {
  platform::testing::TempDir dir{"velkrin_file_send"};
  const auto path = file_with_refused_name(dir.path());
  SessionRig a, b;
  a.start();
  b.start();
  auto host = make_host(dir / "data");
  ASSERT_TRUE(host);
  add_phone(*host, "A", a);
  add_phone(*host, "B", b);
  auto report = send_file_to_phones(host, path);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->sent, 0u);
  EXPECT_EQ(report->failed, 2u);
  ASSERT_EQ(report->failures.size(), 2u);
  EXPECT_EQ(report->failures[0].peer, "A");
  EXPECT_EQ(report->failures[1].peer, "B");
  EXPECT_EQ(report->failures[0].reason, "bad_name");
  EXPECT_TRUE(report->failures[0].refused_locally);
  EXPECT_TRUE(report->failures[0].detail.ends_with(" (refused locally, nothing sent)")) << report->failures[0].detail;
  expect_nothing_was_sent(a);
}

// A file gone between the item's check and a phone's turn fails that phone
// with an I/O error, which gives no record: the item waits for a later
// attempt (which then finds the file missing).
TEST(FileSend, AFileGoneAtAPhonesTurnIsAnIoFailure) {
  platform::testing::TempDir dir{"velkrin_file_send"};
  SessionRig rig;
  rig.start();
  auto host = make_host(dir / "data");
  ASSERT_TRUE(host);
  const auto r = file_send_task(FilePayload{dir / "gone.bin", host, nullptr}, rig.session());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_io()) << r.error().debug();
  // Told as what it is, so that the item ends failed rather than queued.
  const auto failure = send_failure_from_error("A", r.error());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->reason, "io_error");
  EXPECT_FALSE(failure->refused_locally);
  expect_nothing_was_sent(rig);
}

TEST(FileSend, RateText) {
  struct Case {
    std::uint64_t bytes, resumed_from;
    std::chrono::nanoseconds time;
    std::string expected;
  };
  const Case cases[] = {
      {0, 0, 0ns, "0.00"},
      {5'000'000, 0, 0ns, "0.00"},
      {5'000'000, 0, 2s, "2.50"},
      {5'000'000, 1'000'000, 2s, "2.00"},
      {1'000'000, 2'000'000, 1s, "0.00"},
      {1'234'567, 0, 1s, "1.23"},
      {10'000'000, 0, 3s, "3.33"},
  };
  for (const auto& c : cases) EXPECT_EQ(transfer_mbps(c.bytes, c.resumed_from, c.time), c.expected);
}

}  // namespace
}  // namespace velkrin::host
