#include "host/service/text_send.h"

#include <gtest/gtest.h>

#include <thread>

#include "companion/sync/clip_history.h"
#include "companion/sync/replica_store.h"
#include "core/identity/clock.h"
#include "core/session/hello.h"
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
using testkit::history;

// The inline rule for HTML: only to a phone with the rich-text capability,
// 1 to 393,216 bytes, and together with the text below 1,044,481 bytes.
TEST(TextSend, HtmlGoesInlineOnlyWithinTheLimits) {
  constexpr std::uint32_t rich = session::caps::kInlineClip;
  struct Case {
    std::uint32_t caps;
    std::size_t html_bytes;
    std::size_t text_bytes;
    bool travels;
  };
  const Case cases[] = {
      {rich, 1, 0, true},
      {rich, 393216, 10, true},
      {rich, 393217, 10, false},
      {rich, 393216, 1044480 - 393216, true},
      {rich, 393216, 1044481 - 393216, false},
      {rich, 0, 10, false},
      {0, 100, 10, false},
      {rich | 0x1 | 0x2, 100, 10, true},
      {0x1 | 0x2 | 0x8, 100, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.caps << " " << c.html_bytes << " " << c.text_bytes);
    const TextPayload payload{std::string(c.text_bytes, 't'), std::string(c.html_bytes, 'h')};
    const auto html = html_for_phone(c.caps, payload);
    EXPECT_EQ(html.has_value(), c.travels);
    if (html) {
      EXPECT_EQ(*html, *payload.html);
    }
  }
  EXPECT_FALSE(html_for_phone(rich, TextPayload{"t", std::nullopt}));
}

// A clipboard push reaches two phones, each with its own request, the plain
// text MIME type and the sanitised HTML only where the phone takes it; the
// history then holds the item once, with the sanitised HTML, from the PC.
TEST(TextSend, ClipboardReachesBothPhonesAndIsRecordedOnce) {
  SessionRig plain, rich;
  rich.phone_caps = session::caps::kInlineClip;
  plain.start();
  rich.start();
  platform::testing::TempDir dir{"velkrin_text_send"};
  auto host = make_host(dir.path());
  ASSERT_TRUE(host);
  add_phone(*host, "A", plain);
  add_phone(*host, "B", rich);

  const std::uint64_t before = identity::unix_now_ms();
  std::vector<wire::Clipboard> got(2);
  auto phone = [](SessionRig& rig, wire::Clipboard& out) {
    auto frame = rig.phone.read();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->type, static_cast<std::uint8_t>(wire::FrameType::Clipboard));
    EXPECT_EQ(frame->flags, 0x01);
    auto push = wire::decode_clipboard_body(frame->payload);
    ASSERT_TRUE(push);
    out = *push;
    rig.phone.send(wire::encode_clipboard_ack(push->id));
  };
  std::thread a([&] { phone(plain, got[0]); });
  std::thread b([&] { phone(rich, got[1]); });
  auto report = push_clipboard_to_phones(*host, "bold words", "<b onclick=\"x()\">bold</b> words");
  a.join();
  b.join();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->sent, 2u);
  EXPECT_EQ(report->failed, 0u);

  for (const auto& push : got) {
    EXPECT_EQ(push.mime, "text/plain;charset=utf-8");
    EXPECT_EQ(push.data, to_bytes("bold words"));
    EXPECT_GE(push.ts_ms, before);
    EXPECT_LE(push.ts_ms, identity::unix_now_ms());
  }
  EXPECT_FALSE(got[0].html) << "the phone without rich text gets none";
  ASSERT_TRUE(got[1].html);
  EXPECT_EQ(got[1].html->find("onclick"), std::string::npos) << *got[1].html;
  EXPECT_NE(got[1].html->find("<b>bold</b>"), std::string::npos) << *got[1].html;

  const auto items = history(*host);
  ASSERT_EQ(items.size(), 1u);
  // As many operations as one recording of the item makes, not one per phone.
  companion::sync::Replica once = companion::sync::fresh_replica();
  companion::sync::ClipCapture capture;
  capture.kind = "text";
  capture.text = "bold words";
  capture.html = items[0].html;
  ASSERT_TRUE(companion::sync::record_clip(once, capture, "Desk", "pc", "push", 1));
  EXPECT_EQ(testkit::history_ops(*host), once.streams["clip"].logs[once.device].size());
  EXPECT_EQ(items[0].text, "bold words");
  EXPECT_EQ(items[0].html, got[1].html);
  EXPECT_EQ(items[0].src, "Desk");
  EXPECT_EQ(items[0].from, "pc");
  EXPECT_EQ(items[0].via, "push");
}

// A text goes as a Text frame with ids that follow each other on one
// session; an empty text is sent as it is; the history is written even when
// every phone refused, and never when no phone was connected.
TEST(TextSend, TextsCarryRisingIdsAndAreRecordedWhateverTheAnswer) {
  SessionRig rig;
  rig.start();
  platform::testing::TempDir dir{"velkrin_text_send"};
  auto host = make_host(dir.path());
  ASSERT_TRUE(host);

  EXPECT_FALSE(send_text_message(*host, "nobody", std::nullopt));
  EXPECT_TRUE(history(*host).empty());

  add_phone(*host, "A", rig);
  std::vector<wire::Text> got;
  std::thread phone([&] {
    for (int i = 0; i < 3; ++i) {
      auto frame = rig.phone.read();
      ASSERT_TRUE(frame);
      EXPECT_EQ(frame->type, static_cast<std::uint8_t>(wire::FrameType::Text));
      auto t = wire::decode_text_body(frame->payload);
      ASSERT_TRUE(t);
      got.push_back(*t);
      if (i < 2) {
        rig.phone.send(wire::encode_text_ack(t->id));
      } else {
        rig.phone.send(wire::encode_error_msg(wire::error_with_message(wire::ErrorCode::NoSpace, "no_space: full")));
      }
    }
  });
  EXPECT_TRUE(send_text_message(*host, "first", std::nullopt));
  EXPECT_TRUE(send_text_message(*host, "", std::nullopt));
  auto refused = send_text_message(*host, "third", "<i>third</i>");
  phone.join();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->sent, 0u);
  EXPECT_EQ(refused->failed, 1u);

  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].id, got[0].id + 1);
  EXPECT_EQ(got[2].id, got[1].id + 1);
  EXPECT_EQ(got[1].text, "");
  EXPECT_FALSE(got[2].html) << "the phone does not take rich text";

  // The empty text leaves no entry (there is nothing to keep); the refused
  // one does, with its HTML.
  const auto items = history(*host);
  ASSERT_EQ(items.size(), 2u);
  for (const auto& item : items) {
    EXPECT_EQ(item.via, "text");
    EXPECT_EQ(item.from, "pc");
  }
  const auto third = std::find_if(items.begin(), items.end(), [](const auto& i) { return i.text == "third"; });
  ASSERT_NE(third, items.end());
  EXPECT_EQ(third->html, "<i>third</i>");

  // The same text again refreshes its entry rather than adding one.
  std::thread again([&] {
    auto frame = rig.phone.read();
    ASSERT_TRUE(frame);
    rig.phone.send(wire::encode_text_ack(wire::decode_text_body(frame->payload)->id));
  });
  EXPECT_TRUE(send_text_message(*host, "first", std::nullopt));
  again.join();
  EXPECT_EQ(history(*host).size(), 2u);
}

}  // namespace
}  // namespace velkrin::host
