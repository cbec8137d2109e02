/*
 * Checks the parallel send over real sessions, with the test playing both phones, and the parsing
 * of reason words. Each send runs in a background task because it blocks until both phones have
 * answered, while the test thread reads the frames and replies with an acknowledgement or an
 * error.
 */
#include "app/outbox/phone_send.h"

#include <gtest/gtest.h>

#include <future>

#include "app/testing/test_host.h"
#include "core/session/session_test_util.h"
#include "core/wire/clipboard_messages.h"
#include "core/wire/control_messages.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::app {
namespace {

using session::testkit::SessionRig;
using wire::ErrorCode;

// add_live has to come first: it creates the entry whose session is then set, under the lock that
// the send takes to read the table.
void add_session(host::Host& host, const std::string& id, SessionRig& rig) {
  testing::add_live(host, id, id);
  std::lock_guard lock(host.tables.live_mutex);
  host.tables.live[id]->session = rig.accepted->session;
}

// The same error code serves for texts and clipboard items, since the outcome's reason is taken
// from the message and not from the code.
void refuse(SessionRig& phone, std::string_view message) {
  phone.phone.send(wire::encode_error_msg(wire::error_with_message(ErrorCode::ClipboardTooLarge, message)));
}

// Two phones over real sessions: the item goes to both at once; one taking
// it is enough, and when every phone refuses the first refusal is the
// outcome, with the reason word its message starts with.
TEST(SendToPhones, EveryConnectedPhoneGetsTheItem) {
  SessionRig a, b;
  a.start();
  b.start();
  platform::testing::TempDir dir{"velkrin_phone_send"};
  auto host = testing::make_test_host(dir.path());
  ASSERT_TRUE(host);
  // A host whose live table is empty and no host at all give the same outcome.
  EXPECT_TRUE(std::holds_alternative<SendNoPhone>(send_text_to_phones(host, OutboxText{"hi"})));
  EXPECT_TRUE(std::holds_alternative<SendNoPhone>(send_text_to_phones(nullptr, OutboxText{"hi"})));
  add_session(*host, "A", a);
  add_session(*host, "B", b);

  auto link = std::async(std::launch::async, [&] {
    return send_text_to_phones(host, OutboxClipboard{"https://example.com/a", "<b>a</b>"});
  });
  for (auto* rig : {&a, &b}) {
    auto frame = rig->phone.read();
    ASSERT_TRUE(frame);
    auto push = wire::decode_clipboard_body(frame->payload);
    ASSERT_TRUE(push);
    // A text that is just a link goes out with the link type instead of plain text.
    EXPECT_EQ(push->mime, "text/uri-list");
    EXPECT_EQ(push->data, to_bytes("https://example.com/a"));
    if (rig == &a) {
      // The acknowledgement must carry the id of the push it answers.
      rig->phone.send(wire::encode_clipboard_ack(push->id));
    } else {
      refuse(*rig, "no_space: disk full");
    }
  }
  EXPECT_TRUE(std::holds_alternative<SendDelivered>(link.get()));

  auto text = std::async(std::launch::async, [&] { return send_text_to_phones(host, OutboxText{"plain words"}); });
  for (auto* rig : {&a, &b}) {
    auto frame = rig->phone.read();
    ASSERT_TRUE(frame);
    auto t = wire::decode_text_body(frame->payload);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->text, "plain words");
    refuse(*rig, "partial_unsafe: partial file changed while opening");
  }
  const auto outcome = text.get();
  ASSERT_TRUE(std::holds_alternative<SendFailure>(outcome));
  const auto& failure = std::get<SendFailure>(outcome);
  // The word is found even though the error travelled through the session as a message.
  EXPECT_EQ(failure.reason, "partial_unsafe");
  EXPECT_FALSE(failure.local) << "the phone refused it";
  // Searches for the phone's words inside the message, as the display text may hold more than
  // them.
  EXPECT_NE(failure.message.find("partial file changed while opening"), std::string::npos) << failure.message;
}

TEST(SendToPhones, ReasonWordsStartTheMessage) {
  // The word must be followed by a colon and a space. "duplicate_destination: x" also begins with
  // "duplicate", but "_d" comes next, so the shorter word does not match.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"no_space: disk full", "no_space"},
      {"duplicate_destination: x", "duplicate_destination"},
      {"no_space:disk", std::nullopt},
      {"no_space", std::nullopt},
      {"disk full", std::nullopt},
      {"nospace: x", std::nullopt},
  };
  for (const auto& [message, word] : cases) EXPECT_EQ(reason_word_of(message), word) << message;
}

}  // namespace
}  // namespace velkrin::app
