/*
 * Plays the phone by hand against a live session to pin down how the PC's sends are accepted,
 * answered, timed out, refused and ordered. Most tests start a SessionRig, send through the
 * session and read the frames back at the phone end. Sends that block run on threads of their own
 * so that the test can answer them. The tests on write order hold the write lock, or the stream
 * under it, until the competing senders are known to be in place. One of them builds a
 * SessionWriter without a session and reads the written records back afterwards.
 */
#include "core/session/send_path.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/session/session_test_util.h"
#include "core/testing/protocol_expect.h"
#include "core/wire/control_messages.h"
#include "core/wire/core_message.h"
#include "core/wire/memory_stream.h"
#include "core/wire/transfer_messages.h"

namespace velkrin::session {
namespace {

using namespace std::chrono_literals;
using testkit::next_of;
using testkit::SessionRig;
using velkrin::testing::fails_with;
using wire::ErrorCode;
using wire::Frame;

// Equal ids give equal frames, so a test can build the frame again and compare it with what the
// phone read.
Frame clipboard_push(std::uint64_t id) {
  return wire::encode_clipboard({id, std::string(wire::kPlainTextMime), to_bytes("from the PC"), 1, std::nullopt});
}

TEST(SendExt, OnlyLinkAndSyncTypes) {
  SessionRig rig;
  rig.start();
  // 0x9F and 0xB0 lie just outside the range, 0x00 and 0xFF at the ends of a byte.
  for (std::uint8_t bad : {0x9F, 0xB0, 0x00, 0xFF})
    EXPECT_TRUE(fails_with(send_ext(rig.session(), bad, {0xA0}), ErrorCode::MalformedFrame,
                           "send_ext: type outside 0xA0..=0xAF"));
  // Both ends of the range are themselves allowed.
  ASSERT_TRUE(send_ext(rig.session(), 0xA0, {0xA0}));
  ASSERT_TRUE(send_ext(rig.session(), 0xAF, {0x01}));
  // Nothing of the refused ones went out: the first frame is 0xA0.
  EXPECT_EQ(rig.phone.read(), (Frame{{0xA0}, 0xA0, 0x01}));
  EXPECT_EQ(rig.phone.read(), (Frame{{0x01}, 0xAF, 0x01}));
}

TEST(SendRequest, ReturnsWhenThePhoneAcknowledges) {
  SessionRig rig;
  rig.start();
  const std::uint64_t id = rig.session().next_push_id();
  // The counter starts at 1 and next_push_id returns the value after adding one: 2 first, then 3.
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(rig.session().next_push_id(), 3u);
  // send_request blocks until the answer, so it runs beside the test, which plays the phone. The
  // future is declared after the rig and so is destroyed first; its destructor waits for the task,
  // which keeps the captured references valid even when an ASSERT returns early.
  auto result =
      std::async(std::launch::async, [&] { return send_request(rig.session(), ClipboardId{id}, clipboard_push(id)); });
  auto pushed = rig.phone.read();
  ASSERT_TRUE(pushed);
  EXPECT_EQ(*pushed, clipboard_push(id));
  rig.phone.send(wire::encode_clipboard_ack(id + 100));  // not ours: dropped
  rig.phone.send(wire::encode_clipboard_ack(id));
  auto r = result.get();
  ASSERT_TRUE(r);
  // An answered request leaves no entry behind.
  EXPECT_EQ(rig.session().pending->size(), 0u);
}

TEST(SendRequest, ThePhonesErrorFrameFailsTheWaitAndTheSessionStays) {
  SessionRig rig;
  rig.start();
  auto result = std::async(std::launch::async, [&] {
    return send_request(rig.session(), TextId{2}, wire::encode_text({2, "t", std::nullopt}));
  });
  ASSERT_TRUE(rig.phone.read());
  // The error frame names no push, and its code is about the clipboard while a text is waiting: it
  // fails the wait all the same.
  rig.phone.send(wire::encode_error_msg(wire::error_with_message(ErrorCode::ClipboardTooLarge, "too big")));
  auto r = result.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), wire::ProtocolError::remote(ErrorCode::ClipboardTooLarge, "too big"));
  // A pong shows that the reader is still running after the error.
  rig.phone.send(wire::encode_ping(1));
  EXPECT_EQ(rig.phone.read(), wire::encode_pong(1));
}

TEST(SendRequest, TimesOutWith501AndTheLateAnswerIsDropped) {
  SessionRig rig;
  // Must be set before start: the handle takes its reply time-out once, when it is built.
  rig.hooks.reply_timeout = 150ms;
  rig.start();
  EXPECT_EQ(kReplyTimeout, 30s);  // what a session waits when the hooks leave it open
  const auto start = std::chrono::steady_clock::now();
  auto r = send_request(rig.session(), ClipboardId{2}, clipboard_push(2));
  EXPECT_TRUE(fails_with(r, ErrorCode::Busy, "timeout waiting for peer"));
  // Only the lower bound is checked, since a loaded machine may wake the waiter late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(rig.session().pending->size(), 0u);
  // The push did go out before the wait timed out. It has to be read here, or the read below would
  // return it instead of the pong.
  ASSERT_TRUE(rig.phone.read());
  rig.phone.send(wire::encode_clipboard_ack(2));
  // Frames are handled in order, so the pong proves that the late acknowledgement was passed over
  // without ending the session.
  rig.phone.send(wire::encode_ping(5));
  EXPECT_EQ(rig.phone.read(), wire::encode_pong(5));
}

TEST(SendRequest, EndsWithClosedWhenTheSessionEndsAndRefusesAfterwards) {
  SessionRig rig;
  rig.start();
  auto result =
      std::async(std::launch::async, [&] { return send_request(rig.session(), ClipboardId{2}, clipboard_push(2)); });
  // Reading the push first makes sure that the request is out before Close arrives, so the first
  // half covers a wait cut short and the second a request made too late.
  ASSERT_TRUE(rig.phone.read());
  rig.phone.send(wire::encode_close());
  auto r = result.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_closed());
  ASSERT_TRUE(rig.closed());
  auto again = send_request(rig.session(), ClipboardId{3}, clipboard_push(3));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_closed());
}

TEST(CloseSession, SendsCloseAndEndsTheSession) {
  SessionRig rig;
  rig.start();
  close_session(rig.session());
  EXPECT_EQ(rig.phone.read(), wire::encode_close());
  auto closed = rig.closed();
  ASSERT_TRUE(closed);
  // A send after the end fails; it does not hang.
  EXPECT_FALSE(send_frame(*rig.session().writer, wire::encode_ping(1)));
}

TEST(CloseSession, GivesUpOnTheCloseFrameBehindALongWriteButStillShutsDown) {
  SessionRig rig;
  rig.start();
  // The long write holds the writer until the close has returned: a close that
  // waited for it would not return at all (a minute bounds that failure).
  std::promise<void> locked;
  std::promise<void> release;
  // Takes the mutex directly, as a long write would hold it. The promises are declared before the
  // thread, so they outlive its join.
  std::jthread holder([&] {
    std::lock_guard lock(rig.session().writer->mutex());
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  const auto start = std::chrono::steady_clock::now();
  auto closing = std::async(std::launch::async, [&] { close_session(rig.session()); });
  // The result is kept and asserted only after the release. An ASSERT at this point would return
  // with the lock still held, and the destructors would then wait for threads that cannot finish.
  const bool returned = closing.wait_for(60s) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - start;
  release.set_value();
  closing.wait();
  ASSERT_TRUE(returned) << "the close waited for the long write";
  // The close does try for the lock for a while before it gives up on its frame.
  EXPECT_GE(took, 250ms);
  auto got = rig.phone.read();  // no Close frame, just the end
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is_closed());
  ASSERT_TRUE(rig.closed());
}

TEST(SendFrameLocked, BulkDataYieldsToFramesAlreadyWaiting) {
  SessionRig rig;
  rig.start();
  SessionWriter& w = *rig.session().writer;
  std::promise<void> locked;
  std::promise<void> release;
  std::jthread holder([&] {
    std::lock_guard lock(w.mutex());
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  // send_frame counts itself in in_flight before it has the lock, while the holder, which locks
  // the mutex directly, is not counted. A count above zero therefore means that the ping is
  // waiting, and only then may the bulk sender start.
  std::jthread control([&] { ASSERT_TRUE(send_frame(w, wire::encode_ping(1))); });
  while (w.in_flight().load() == 0) std::this_thread::yield();
  std::jthread bulk([&] { ASSERT_TRUE(send_frame_locked(w, Frame{Bytes(1000, 7), 0xA5, 0})); });
  std::this_thread::sleep_for(50ms);  // the bulk sender is spinning on the count by now
  release.set_value();
  EXPECT_EQ(rig.phone.read(), wire::encode_ping(1));
  auto second = rig.phone.read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, 0xA5);
}

// Waits for n frames to be handed over and not yet written (a minute bounds a failure).
void await_waiting(SessionWriter& w, std::size_t n) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (w.frames_waiting() != n && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  // Reads the count anew, so n must be a state that lasts until the caller acts. A failure here
  // leaves only this helper; the calling test runs on.
  ASSERT_EQ(w.frames_waiting(), n);
}

// File data handed over and not yet written is overtaken by a control frame,
// which waits only for the Data frame being written; a file frame (a Cancel)
// keeps its place behind the file's data.
TEST(SendFrame, AControlFrameOvertakesQueuedFileData) {
  const Bytes key(32, 0x17);
  auto owned = std::make_unique<wire::GatedStream>();
  // The stream object stays where it is when its owner is moved into the writer, so this reference
  // is good as long as w lives.
  wire::GatedStream& stream = *owned;
  SessionWriter w(std::make_unique<wire::RecordWriter>(std::move(owned), key));
  const wire::FileId id{1, 2, 3};
  const Bytes slice(kDataSlice, 0x5A);
  const std::size_t data_frames = wire::QueuedSender::kBuffers;
  for (std::size_t i = 0; i < data_frames; ++i) {
    // Offsets are whole slices (0, 65536, 131072, ...), so dividing by kDataSlice below gives back
    // the number of the frame.
    const auto head = wire::data_head(id, i * kDataSlice);
    const ByteView parts[] = {ByteView(head), ByteView(slice)};
    ASSERT_TRUE(send_frame_locked_parts(w, wire::frame_type_byte(wire::FrameType::Data), 0, parts)) << i;
    // The first is being written (and held there); the rest wait behind it.
    if (i == 0) await_waiting(w, 0);
  }
  await_waiting(w, data_frames - 1);
  const Frame text = wire::encode_text({7, "while the file goes", std::nullopt});
  std::jthread control([&] { EXPECT_TRUE(send_frame(w, text)); });
  // The text must be in the queue before the gate opens, or the data could be written ahead of it.
  // The cancel needs no such wait: its place is last whether it is handed over before or after the
  // opening.
  await_waiting(w, data_frames);
  const Frame cancel = wire::encode_cancel({id, ErrorCode::Cancelled, std::nullopt, std::nullopt});
  std::jthread file_frame([&] { EXPECT_TRUE(send_frame(w, cancel)); });
  stream.open();
  control.join();
  file_frame.join();
  // Everything queued must have reached the stream before its bytes are copied for the reader.
  ASSERT_TRUE(w.writer().flush());

  wire::RecordReader reader(std::make_unique<wire::MemoryStream>(stream.written()), key);
  std::vector<std::string> order;
  for (std::size_t i = 0; i < data_frames + 2; ++i) {
    auto f = wire::read_frame(reader);
    ASSERT_TRUE(f) << i;
    if (f->type == wire::frame_type_byte(wire::FrameType::Data)) {
      auto head = wire::decode_data_head(f->payload);
      ASSERT_TRUE(head);
      order.push_back("data " + std::to_string(head->offset / kDataSlice));
    } else {
      order.push_back(*f == text ? "text" : *f == cancel ? "cancel" : "other");
    }
  }
  // With three data frames this gives data 0, text, data 1, data 2, cancel.
  std::vector<std::string> expected = {"data 0", "text"};
  for (std::size_t i = 1; i < data_frames; ++i) expected.push_back("data " + std::to_string(i));
  expected.push_back("cancel");
  EXPECT_EQ(order, expected);
  // Nothing may follow the cancel, so no frame was written twice.
  EXPECT_FALSE(wire::read_frame(reader));
}

TEST(SendFrame, AFailedSocketWriteShutsTheConnectionDown) {
  SessionRig rig;
  rig.start();
  // Ends only the sending direction, so the next write fails while the reader could still go on
  // waiting for the phone.
  rig.pc_socket.shutdown_send();
  auto r = send_frame(*rig.session().writer, wire::encode_ping(1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_io());
  // The reader noticed at once: the session ends without the phone doing anything.
  auto closed = rig.closed();
  ASSERT_TRUE(closed);
}

}  // namespace
}  // namespace velkrin::session
