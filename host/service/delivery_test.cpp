#include "host/service/delivery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include "companion/sync/clip_history.h"
#include "core/log/log.h"
#include "host/service/delivery_test_util.h"
#include "core/wire/clipboard_messages.h"
#include "core/wire/control_messages.h"
#include "host/service/host.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::host {
namespace {

using namespace std::chrono_literals;
using session::testkit::SessionRig;
using testkit::add_phone;
using testkit::make_host;
using wire::ErrorCode;

// What a scripted phone does with the one request it gets.
enum class Phone { ack, refuse_no_space, refuse_partial, refuse_without_word, decline, no_room, silent, gone };

void refuse(SessionRig& rig, std::string_view message, ErrorCode code = ErrorCode::RejectedByUser) {
  rig.phone.send(wire::encode_error_msg(wire::error_with_message(code, message)));
}

// Reads the text request and answers it as told.
void play(SessionRig& rig, Phone phone) {
  if (phone == Phone::gone) return;
  auto frame = rig.phone.read();
  ASSERT_TRUE(frame);
  auto text = wire::decode_text_body(frame->payload);
  ASSERT_TRUE(text);
  switch (phone) {
    case Phone::ack: rig.phone.send(wire::encode_text_ack(text->id)); break;
    case Phone::refuse_no_space: refuse(rig, "no_space: disk full"); break;
    case Phone::refuse_partial: refuse(rig, "partial_unsafe: partial file changed"); break;
    case Phone::refuse_without_word: refuse(rig, "try later", ErrorCode::Busy); break;
    // A user's "no" and a full phone, with no reason word.
    case Phone::decline: refuse(rig, "rejected"); break;
    case Phone::no_room: refuse(rig, "receiver rejected file", ErrorCode::NoSpace); break;
    default: break;
  }
}

struct Rigs {
  SessionRig a, b;
  Rigs(Phone first, Phone second) {
    // A phone that never answers makes the PC give up soon.
    if (first == Phone::silent) a.hooks.reply_timeout = 200ms;
    if (second == Phone::silent) b.hooks.reply_timeout = 200ms;
    a.start();
    b.start();
    // A phone whose connection is gone: its session has ended (the reader
    // has seen the end) before the send.
    for (auto [rig, phone] : {std::pair{&a, first}, std::pair{&b, second}}) {
      if (phone != Phone::gone) continue;
      session::close_session(rig->session());
      EXPECT_TRUE(rig->closed());
    }
  }
};

std::string result_text(const DeliveryResult& r) {
  if (std::holds_alternative<Delivered>(r)) return "delivered";
  if (std::holds_alternative<Queued>(r)) return "queued";
  const auto& f = std::get<Failed>(r).failure;
  return "failed " + f.peer + " " + f.reason.value_or("-") + " " + f.detail + (f.refused_locally ? " local" : "");
}

// Two phones A and B (served in that order) and what each does with a text:
// one taking it is enough; it fails only when every phone failed with a
// reason word, and then with the first phone's; a failure without a reason
// word (connection gone, no answer, a phone's error without a word) keeps
// the item for later, but a declined item and a full phone are final
// answers even without one.
TEST(Delivery, OutcomeOfTwoPhones) {
  struct Case {
    Phone a, b;
    std::string expected;
  };
  const Case cases[] = {
      {Phone::ack, Phone::ack, "delivered"},
      {Phone::gone, Phone::ack, "delivered"},
      {Phone::refuse_no_space, Phone::ack, "delivered"},
      {Phone::refuse_no_space, Phone::refuse_partial, "failed A no_space disk full"},
      {Phone::refuse_partial, Phone::refuse_no_space, "failed A partial_unsafe partial file changed"},
      {Phone::refuse_no_space, Phone::silent, "queued"},
      {Phone::refuse_without_word, Phone::refuse_no_space, "queued"},
      {Phone::decline, Phone::no_room, "failed A declined rejected"},
      {Phone::no_room, Phone::decline, "failed A no_space receiver rejected file"},
      {Phone::decline, Phone::ack, "delivered"},
      {Phone::decline, Phone::silent, "queued"},
      {Phone::gone, Phone::gone, "queued"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    Rigs rigs(c.a, c.b);
    platform::testing::TempDir dir{"velkrin_delivery"};
    auto host = make_host(dir.path());
    ASSERT_TRUE(host);
    add_phone(*host, "A", rigs.a);
    add_phone(*host, "B", rigs.b);
    std::thread phone_a([&] { play(rigs.a, c.a); });
    std::thread phone_b([&] { play(rigs.b, c.b); });
    const auto result = send_item_to_phones(host, OutgoingText{"hello"});
    phone_a.join();
    phone_b.join();
    EXPECT_EQ(result_text(result), c.expected);
  }
}

TEST(Delivery, NoPhoneQueuesAndSendsNothing) {
  platform::testing::TempDir dir{"velkrin_delivery"};
  auto host = make_host(dir.path());
  ASSERT_TRUE(host);
  // A table entry without a session behind it is no phone to send to.
  auto live = std::make_shared<LiveSession>();
  host->tables.live["A"] = live;
  std::atomic<int> calls{0};
  auto outcome = send_to_each_phone(*host, [&](session::SessionHandle&) {
    ++calls;
    return std::expected<session::SessionClock::duration, wire::ProtocolError>(0ms);
  });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, "no iPhone connected");
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(std::holds_alternative<Queued>(send_item_to_phones(host, OutgoingClipboard{"x", "<b>x</b>"})));
  EXPECT_TRUE(std::holds_alternative<Queued>(send_item_to_phones(nullptr, OutgoingText{"x"})));
  EXPECT_TRUE(companion::sync::clip_items(host->sync->replica.streams).empty()) << "nothing was recorded";
}

// A phone's task that breaks off (throws) ends the loop at once: the phones
// after it are not tried and the item goes back to the outbox, even though
// an earlier phone took it.
TEST(Delivery, ATaskThatBreaksOffStopsTheLoop) {
  Rigs rigs(Phone::ack, Phone::ack);
  SessionRig c;
  c.start();
  platform::testing::TempDir dir{"velkrin_delivery"};
  auto host = make_host(dir.path());
  ASSERT_TRUE(host);
  add_phone(*host, "A", rigs.a);
  add_phone(*host, "B", rigs.b);
  add_phone(*host, "C", c);
  std::vector<session::SessionHandle*> served;
  auto outcome = send_to_each_phone(*host, [&](session::SessionHandle& s)
                                                -> std::expected<session::SessionClock::duration, wire::ProtocolError> {
    served.push_back(&s);
    if (&s == &rigs.b.session()) throw std::runtime_error("task failed");
    return 1ms;
  });
  ASSERT_FALSE(outcome);
  EXPECT_FALSE(outcome.error().refusal);
  EXPECT_NE(outcome.error().text.find("task failed"), std::string::npos) << outcome.error().text;
  EXPECT_EQ(served, (std::vector<session::SessionHandle*>{&rigs.a.session(), &rigs.b.session()}));
  EXPECT_TRUE(std::holds_alternative<Queued>(delivery_result_of(outcome)));
}

// A phone's part that failed only on I/O (the file could not be read there)
// ends the item failed, with the failure's kind and the system's text.
TEST(Delivery, AnIoFailureAloneEndsTheItemFailed) {
  Rigs rigs(Phone::ack, Phone::ack);
  platform::testing::TempDir dir{"velkrin_delivery"};
  auto host = make_host(dir.path());
  ASSERT_TRUE(host);
  add_phone(*host, "A", rigs.a);
  const auto denied = std::make_error_code(std::errc::permission_denied);
  auto outcome = send_to_each_phone(
      *host, [&](session::SessionHandle&) -> std::expected<session::SessionClock::duration, wire::ProtocolError> {
        return std::unexpected(wire::ProtocolError::io(denied));
      });
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->failed, 1u);
  EXPECT_EQ(result_text(delivery_result_of(outcome)), "failed A permission_denied " + denied.message());
}

// The counts alone decide, in this order: a phone that took it, then every
// failure with a record, else back to the outbox.
TEST(Delivery, VerdictOfAReport) {
  const SendFailure a{"A", "disk full", "no_space", false};
  const SendFailure b{"B", "x", "bad_name", true};
  struct Case {
    SendOutcome outcome;
    std::string expected;
  };
  const Case cases[] = {
      {SendReport{1, 1, {a}}, "delivered"},
      {SendReport{0, 2, {a, b}}, "failed A no_space disk full"},
      {SendReport{0, 2, {b}}, "queued"},
      {SendReport{0, 0, {}}, "queued"},
      {std::unexpected(SendError{"no iPhone connected", std::nullopt}), "queued"},
      {std::unexpected(SendError{"bad_name: x", b}), "failed B bad_name x local"},
  };
  for (const auto& c : cases) EXPECT_EQ(result_text(delivery_result_of(c.outcome)), c.expected);
}

TEST(Delivery, FailureRecordsFromErrors) {
  using wire::ProtocolError;
  struct Case {
    ProtocolError error;
    std::optional<SendFailure> expected;
  };
  const Case cases[] = {
      {wire::error_new(ErrorCode::MalformedFrame, "bad_name: too long (refused locally, nothing sent)"),
       SendFailure{"P", "too long (refused locally, nothing sent)", "bad_name", true}},
      {wire::error_new(ErrorCode::Io, "no_space: write: disk full"), SendFailure{"P", "write: disk full", "no_space", false}},
      {wire::error_new(ErrorCode::Io, "refused locally: the PC kept it"),
       SendFailure{"P", "protocol error Io: refused locally: the PC kept it", std::nullopt, true}},
      {wire::error_new(ErrorCode::Busy, "timeout waiting for peer"), std::nullopt},
      {ProtocolError::remote(ErrorCode::NoSpace, "no_space: phone full"), SendFailure{"P", "phone full", "no_space", false}},
      {ProtocolError::remote(ErrorCode::Busy, "phone busy, refused locally"), std::nullopt},
      {ProtocolError::remote(ErrorCode::RejectedByUser, "rejected"), SendFailure{"P", "rejected", "declined", false}},
      {ProtocolError::remote(ErrorCode::NoSpace, "receiver rejected file"),
       SendFailure{"P", "receiver rejected file", "no_space", false}},
      {ProtocolError::remote(ErrorCode::Cancelled, "receiver stopped the file"), std::nullopt},
      {ProtocolError::closed(), std::nullopt},
      // An I/O failure alone: its kind is the reason, the system's text the detail.
      {ProtocolError::io(std::make_error_code(std::errc::no_space_on_device)),
       SendFailure{"P", std::make_error_code(std::errc::no_space_on_device).message(), "no_space", false}},
      {ProtocolError::io(std::make_error_code(std::errc::permission_denied)),
       SendFailure{"P", std::make_error_code(std::errc::permission_denied).message(), "permission_denied", false}},
      {ProtocolError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       SendFailure{"P", std::make_error_code(std::errc::no_such_file_or_directory).message(), "io_error", false}},
      {ProtocolError::crypto("bad tag"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.debug());
    const auto got = send_failure_from_error("P", c.error);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->peer, "P");
    EXPECT_EQ(got->reason, c.expected->reason);
    EXPECT_EQ(got->refused_locally, c.expected->refused_locally);
    // The display text's wording is the error type's own; only the prefix-free
    // message matters when there is a reason word.
    if (c.expected->reason) {
      EXPECT_EQ(got->detail, c.expected->detail);
    } else {
      EXPECT_NE(got->detail.find("refused locally: the PC kept it"), std::string::npos) << got->detail;
    }
  }
}

// The warning of a failed phone names the phone and, when the error has one,
// its reason word; the other phone's success logs no warning.
TEST(Delivery, AFailedPhoneIsLoggedWithItsPeer) {
  platform::testing::TempDir logs{"velkrin_delivery_log"};
  auto guard = log::init(logs.path(), log::Level::info);
  ASSERT_TRUE(guard) << guard.error();
  {
    Rigs rigs(Phone::gone, Phone::refuse_no_space);
    platform::testing::TempDir dir{"velkrin_delivery"};
    auto host = make_host(dir.path());
    ASSERT_TRUE(host);
    add_phone(*host, "PHONEA", rigs.a);
    add_phone(*host, "PHONEB", rigs.b);
    std::thread phone_b([&] { play(rigs.b, Phone::refuse_no_space); });
    const auto result = send_item_to_phones(host, OutgoingText{"hello"});
    phone_b.join();
    EXPECT_EQ(result_text(result), "queued") << "the closed connection gives no record";
  }
  log::flush();
  const std::string text = platform::testing::read_file(logs.path() / log::daily_file_name(std::chrono::system_clock::now()));
  std::vector<std::string> warnings;
  std::size_t at = 0;
  while ((at = text.find("send failed: ", at)) != std::string::npos) {
    const auto newline = text.rfind('\n', at);
    const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
    const auto end = text.find('\n', at);
    warnings.push_back(text.substr(begin, end - begin));
    at = end;
  }
  ASSERT_EQ(warnings.size(), 2u) << text;
  EXPECT_NE(warnings[0].find(" WARN "), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("send failed: connection closed peer=\"PHONEA\""), std::string::npos) << warnings[0];
  EXPECT_EQ(warnings[0].find("reason="), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("peer=\"PHONEB\" reason=\"no_space\""), std::string::npos) << warnings[1];
}

}  // namespace
}  // namespace velkrin::host
