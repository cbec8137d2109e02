/*
 * Drives a running session from the phone's side: each test sends frames through the rig, reads
 * what the PC answers and checks the events the host would get. Config, trust records and hooks
 * are set up before rig.start(), so that the session sees them from its first frame. The loop
 * handles frames one at a time in arrival order, so several tests end with a Ping: once its Pong
 * is back, everything sent earlier has been dealt with.
 */
#include "core/session/connection_loop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/session/send_path.h"
#include "core/session/session_test_util.h"
#include "core/testing/test_util.h"
#include "core/wire/control_messages.h"
#include "core/wire/core_message.h"
#include "core/wire/pairing_messages.h"
#include "platform/testing/eventually.h"

namespace velkrin::session {
namespace {

using namespace std::chrono_literals;
using testkit::next_of;
using testkit::SessionRig;
using wire::ErrorCode;
using wire::Frame;

// Builds a frame without an encoder, so that a test can send an unknown type or a broken body.
// Frame itself lists the payload first, hence the changed order.
Frame raw(std::uint8_t type, std::uint8_t flags, Bytes payload) { return Frame{std::move(payload), type, flags}; }

// All bytes of the id equal b, so different values of b give different files.
wire::FileId file_id(std::uint8_t b) {
  wire::FileId id{};
  id.fill(b);
  return id;
}

TEST(ConnectionLoop, PingIsAnsweredWithThePongOfTheSameBody) {
  SessionRig rig;
  rig.start();
  rig.phone.send(wire::encode_ping(7));
  auto pong = rig.phone.read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->type, 0x02);
  EXPECT_EQ(pong->flags, 0x01);
  // The CBOR is spelled out so that the check does not lean on the encoder: A1 opens a map of one
  // pair, 61 6E is the one-letter text "n", 07 is the integer 7.
  EXPECT_EQ(pong->payload, (Bytes{0xA1, 0x61, 0x6E, 0x07}));  // {"n": 7}
}

TEST(ConnectionLoop, ThePhoneEndsTheSession) {
  // A Close frame makes the loop's visitor return false, while a shut stream makes the next read
  // fail as closed. Both leave the loop without an error, so the reason is the same.
  for (const bool with_close_frame : {true, false}) {
    SCOPED_TRACE(with_close_frame);
    SessionRig rig;
    rig.start();
    if (with_close_frame)
      rig.phone.send(wire::encode_close());
    else
      rig.phone.writer->stream().shutdown();
    auto closed = rig.closed();
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->reason, "closed by peer");
  }
}

TEST(ConnectionLoop, BadFramesEndTheSessionWithTheirError) {
  struct Case {
    const char* name;
    Frame frame;
    std::optional<ErrorCode> error_frame;  // the Error frame the phone gets, if any
    std::string reason;
  };
  // The loop sends an Error frame only when decode_core_message fails, as for the 0xFF body. The
  // pairing message decodes well and is refused afterwards by the visitor, so the phone gets no
  // frame, only the end of the connection.
  const Case cases[] = {
      {"unknown core type", raw(0x05, 0, {}), std::nullopt,
       "protocol error UnknownMessageType: unknown mandatory frame type 0x05"},
      {"offer body not CBOR", raw(0x20, 0x01, {0xFF}), ErrorCode::MalformedFrame,
       "protocol error MalformedFrame: cbor: ..."},
      {"pairing after pairing", wire::encode_pair_pake(wire::Bytes32{}), std::nullopt,
       "protocol error UnexpectedMessage: pairing message after pairing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig;
    rig.start();
    rig.phone.send(c.frame);
    auto got = rig.phone.read();
    if (c.error_frame) {
      ASSERT_TRUE(got);
      auto msg = wire::decode_core_message(*got);
      ASSERT_TRUE(msg);
      ASSERT_TRUE(std::holds_alternative<wire::ErrorMsg>(*msg));
      const auto& e = std::get<wire::ErrorMsg>(*msg);
      EXPECT_EQ(e.code, *c.error_frame);
      EXPECT_TRUE(e.msg.starts_with("protocol error MalformedFrame: cbor: ")) << e.msg;
      EXPECT_FALSE(e.reason || e.reopens);
      // After the Error frame a second read must find the connection closed; in the other cases
      // the first read has to show that already.
      got = rig.phone.read();
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is_closed());  // nothing (more) was sent
    auto closed = rig.closed();
    ASSERT_TRUE(closed);
    // A reason ending in "..." is compared as a prefix: the three dots are cut off and whatever
    // the CBOR decoder adds after "cbor: " is left open.
    if (c.reason.ends_with("..."))
      EXPECT_TRUE(closed->reason.starts_with(c.reason.substr(0, c.reason.size() - 3)));
    else
      EXPECT_EQ(closed->reason, c.reason);
  }
}

TEST(ConnectionLoop, ClipboardAndTextAreAcknowledgedThenHandedOn) {
  SessionRig rig;
  rig.start();
  // Clipboard and text each echo their own id in the acknowledgement, 41 and 42 here. That the
  // acknowledgement comes before the event is pinned by the next test.
  rig.phone.send(wire::encode_clipboard({41, std::string(wire::kPlainTextMime), to_bytes("copied"), 5, std::nullopt}));
  auto ack = rig.phone.read();
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, wire::encode_clipboard_ack(41));
  auto clip = next_of<ClipboardReceived>(rig.events());
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->clipboard.data, to_bytes("copied"));

  rig.phone.send(wire::encode_text({42, "hello", std::nullopt}));
  ack = rig.phone.read();
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, wire::encode_text_ack(42));
  auto text = next_of<TextReceived>(rig.events());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text.text, "hello");
}

TEST(ConnectionLoop, AClipboardWhoseAcknowledgementFailsIsNotHandedOn) {
  SessionRig rig;
  rig.start();
  // Only the sending half is shut, so the clipboard still arrives and decodes. The acknowledgement
  // then fails, and the visitor returns that error before it reaches the event channel.
  rig.pc_socket.shutdown_send();  // the PC can read but no longer write
  rig.phone.send(wire::encode_clipboard({1, std::string(wire::kPlainTextMime), to_bytes("x"), 5, std::nullopt}));
  auto closed = rig.closed();  // the first event is the end: no ClipboardReceived
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->reason.starts_with("i/o: ")) << closed->reason;
}

TEST(ConnectionLoop, RevokeIsStoredThenReported) {
  SessionRig rig;
  // With the list emptied first, the phone's record is the one at index 0, which the lines below
  // rely on.
  rig.config.trust_store->store.devices.clear();
  testkit::trust(rig.config, testkit::trusted_phone(rig.phone_keys.public_key));
  {
    auto& d = rig.config.trust_store->store.devices[0];
    // The token is saved before the session starts, so its absence after the reload shows that the
    // revocation removed it.
    d.http_token = std::string(64, 'd');
    ASSERT_TRUE(identity::save_trust_store(rig.config.trust_store->store));
  }
  rig.start();
  rig.phone.send(wire::encode_revoke("unpaired"));
  EXPECT_TRUE(next_of<Revoked>(rig.events()));
  // The visitor returns false after a Revoke just as after a Close, hence the same reason.
  auto closed = rig.closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "closed by peer");
  auto on_disk = identity::load_trust_store(rig.dir.path() / "trusted.json");
  ASSERT_TRUE(on_disk);
  // Revoking marks the record and keeps it in the store; it is not erased.
  ASSERT_EQ(on_disk->devices.size(), 1u);
  EXPECT_TRUE(on_disk->devices[0].revoked);
  EXPECT_FALSE(on_disk->devices[0].http_token);
}

TEST(ConnectionLoop, ARevokeThatCannotBeSavedIsNotReportedAsDone) {
  SessionRig rig;
  testkit::trust(rig.config, testkit::trusted_phone(rig.phone_keys.public_key));
  // The save goes through trusted.tmp; a folder there makes it fail.
  std::filesystem::create_directory(rig.dir.path() / "trusted.tmp");
  rig.start();
  rig.phone.send(wire::encode_revoke("unpaired"));
  // The session ends even though the save failed; only the Revoked event is held back. The file
  // still has the record as it was before.
  auto closed = rig.closed();  // first and only event
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "closed by peer");
  auto on_disk = identity::load_trust_store(rig.dir.path() / "trusted.json");
  ASSERT_TRUE(on_disk);
  EXPECT_FALSE(on_disk->devices[0].revoked);
}

TEST(ConnectionLoop, ExtensionFramesNeverEndTheSession) {
  SessionRig rig;
  rig.start();
  // 0xA1 alone announces a CBOR map of one pair and then stops, so none of these bodies is
  // complete.
  for (std::uint8_t t : {0x97, 0xB5, 0xBF, 0xCE, 0xD4, 0x80, 0xB8, 0xC0}) rig.phone.send(raw(t, 0x01, {0xA1}));
  rig.phone.send(raw(0x98, 0x01, {0xA2, 0x61}));  // truncated CBOR
  rig.phone.send(raw(0xA3, 0x01, {0x01}));        // sync frame, no handler installed
  rig.phone.send(wire::encode_ping(3));
  // The Pong being the very next frame shows two things: the session is still open, and none of
  // the frames above drew a reply.
  auto pong = rig.phone.read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, wire::encode_pong(3));
}

TEST(ConnectionLoop, SyncFramesReachTheHandlerThatSessionBoundInstalled) {
  SessionRig rig;
  // Handlers run only for a phone the trust store still holds.
  testkit::trust(rig.config, testkit::trusted_phone(rig.phone_keys.public_key));
  // The handler runs on the reader thread while the test body runs on its own, so both take this
  // mutex around seen.
  std::mutex mu;
  std::vector<std::pair<std::uint8_t, Bytes>> seen;
  // The hook has to be set before start(), as it is what puts the handler in place for the frames
  // that follow.
  rig.hooks.session_bound = [&](const crypto::X25519Public&, std::string_view, SessionMode,
                                const std::shared_ptr<SessionHandle>& s, bool) {
    s->handlers.at<Family::Links>().set(
        [&](const std::shared_ptr<SessionHandle>& session, std::uint8_t type, ByteView payload) {
          EXPECT_TRUE(session);
          std::lock_guard lock(mu);
          // The view points into the loop's frame, whose buffer is used again for later frames, so
          // the bytes are copied to outlive the call.
          seen.emplace_back(type, Bytes(payload.begin(), payload.end()));
        });
  };
  rig.start();
  rig.phone.send(raw(0xA3, 0x01, {0xA0}));
  // Sync payloads are passed on undecoded, together with their type, so this body must arrive byte
  // for byte.
  rig.phone.send(raw(0xAF, 0x00, {1, 2, 3}));
  rig.phone.send(wire::encode_ping(1));
  ASSERT_TRUE(rig.phone.read());  // both sync frames were handled before the Ping
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::pair<std::uint8_t, Bytes>{0xA3, {0xA0}}));
  EXPECT_EQ(seen[1], (std::pair<std::uint8_t, Bytes>{0xAF, {1, 2, 3}}));
}

TEST(ConnectionLoop, RefusedAndUnknownFilesAreAnswered) {
  SessionRig rig;
  rig.start();
  // Both names are refused: the first climbs out of its folder, the second is a reserved device
  // name on Windows.
  wire::FileMeta a{file_id(1), "a/../b.txt", 10, std::nullopt, std::nullopt};
  wire::FileMeta b{file_id(2), "CON", 20, std::nullopt, std::nullopt};
  const wire::FileMeta files[] = {a, b};
  rig.phone.send(wire::encode_offer(wire::TransferId{}, files));
  // Each refused file gets its own Reject and its own event, in the order of the offer, and the
  // event carries the name exactly as offered.
  for (const auto& f : files) {
    auto reject = rig.phone.read();
    ASSERT_TRUE(reject);
    EXPECT_EQ(*reject, wire::encode_reject({f.file_id, ErrorCode::MalformedFrame, std::nullopt, std::nullopt}));
    auto failed = next_of<FileFailed>(rig.events());
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->name, f.name);
  }
  // The refusal left no open file behind, so Data for id 1 is answered with UnknownFile. A stray
  // Data draws a Cancel, while a stray FileEnd, here for the never offered id 3, draws a file
  // result.
  rig.phone.send(wire::encode_data(file_id(1), 0, to_bytes("0123456789")));
  auto cancel = rig.phone.read();
  ASSERT_TRUE(cancel);
  EXPECT_EQ(*cancel, wire::encode_cancel({file_id(1), ErrorCode::UnknownFile, std::nullopt, std::nullopt}));
  rig.phone.send(wire::encode_file_end({file_id(3), 10, wire::Hash32{}}));
  auto done = rig.phone.read();
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, wire::encode_file_result({file_id(3), ErrorCode::UnknownFile, std::nullopt, std::nullopt}));
  // The two absent fields are left out of the map; written as null they would make it four
  // entries, A4.
  EXPECT_EQ(done->payload[0], 0xA2);  // {file_id, code}: two entries
}

TEST(ConnectionLoop, AnswersReachTheirWaitersAndCancelAnswersBothKeys) {
  SessionRig rig;
  rig.start();
  auto& pending = *rig.session().pending;
  const ReplyKey offer_key = OfferFile{file_id(4)}, done_key = DoneFile{file_id(4)};
  const ReplyKey keys[] = {offer_key, done_key};
  // One waiter is registered under both keys, and before the phone sends, so that no answer
  // arrives without a waiter. It stays registered after an answer: the Accept and the Reject both
  // come in under the offer key.
  auto rx = register_reply_waiter(pending, keys);
  ASSERT_TRUE(rx);
  rig.phone.send(wire::encode_accept(file_id(4), 0, std::nullopt));
  rig.phone.send(wire::encode_cancel({file_id(4), ErrorCode::Cancelled, std::string("io_error"), std::string("gone")}));
  // The three waits share one deadline, so together they take no longer than a single bound.
  const auto deadline = ReplyClock::now() + platform::testing::kEventBound;
  auto accept = wait_reply(*rx, deadline);
  ASSERT_TRUE(accept);
  EXPECT_TRUE(std::holds_alternative<wire::Accept>(*accept));
  // The one Cancel yields two replies, the Reject under the offer key first and then the FileDone
  // under the done key, both carrying the Cancel's fields.
  auto reject = wait_reply(*rx, deadline);
  ASSERT_TRUE(reject && std::holds_alternative<wire::Reject>(*reject));
  EXPECT_EQ(std::get<wire::Reject>(*reject).reason, "io_error");
  auto done = wait_reply(*rx, deadline);
  ASSERT_TRUE(done && std::holds_alternative<wire::FileDone>(*done));
  EXPECT_EQ(std::get<wire::FileDone>(*done).code, ErrorCode::Cancelled);
  remove_reply_waiters(pending, keys);
}

TEST(ConnectionLoop, KeepsRunningWhenTheHostLetsGoOfTheHandle) {
  SessionRig rig;
  rig.start();
  // Dispatch reaches the session through a weak pointer, which no longer locks after this. Ping
  // and Close do not need the handle, so they work as before.
  rig.accepted->session.reset();
  rig.phone.send(raw(0xA0, 0x01, {0xA0}));  // wants the handle: skipped quietly
  rig.phone.send(wire::encode_ping(9));
  auto pong = rig.phone.read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, wire::encode_pong(9));
  rig.phone.send(wire::encode_close());
  auto closed = rig.closed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->reason, "closed by peer");
}

}  // namespace
}  // namespace velkrin::session
