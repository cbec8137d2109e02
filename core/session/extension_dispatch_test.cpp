/*
 * Drives a PC session from a test phone and checks where extension frames end up: at a family's
 * handler, at a waiter for an answer, in a refusal sent back, or nowhere. A test sets the rig's
 * fields, calls start(), sends frames and then calls sync_point(), whose Pong shows that the
 * reader thread is through everything sent before it. Handlers leave a short name in a shared,
 * locked list, which the test thread compares with the expected order. The last test needs no
 * session: it feeds chosen instants straight to the browse gate.
 */
#include "core/session/extension_dispatch.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/cbor/cbor.h"
#include "core/identity/device_id.h"
#include "core/session/clip_pull.h"
#include "core/session/send_path.h"
#include "core/session/session_test_util.h"
#include "core/stream/stream_control.h"
#include "core/wire/control_messages.h"
#include "platform/testing/eventually.h"

namespace velkrin::session {
namespace {

namespace fam = velkrin::families;
using namespace std::chrono_literals;
using testkit::SessionRig;
using wire::Frame;

// Skips the encoders, so a test can pair a type with flags or a payload that they would not
// produce.
Frame raw(std::uint8_t type, std::uint8_t flags, Bytes payload) { return Frame{std::move(payload), type, flags}; }

// Records which handlers ran, in order.
struct Seen {
  // Handlers add names on the session's reader thread while the test thread takes them.
  std::mutex mu;
  std::vector<std::string> names;
  void add(std::string n) {
    std::lock_guard lock(mu);
    names.push_back(std::move(n));
  }
  // Leaves the list empty, so a later take() shows only what ran since this one.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(names, {});
  }
};

// A PC of role 2 that offers every family, a trusted phone of role 1, and a
// recording handler in every slot.
struct DispatchRig {
  SessionRig rig;
  Seen seen;
  // These switches are read by start() or by the hook it installs, so a test sets them before
  // calling it.
  bool trusted = true;
  std::uint8_t phone_role = 1;
  bool revoked = false;
  bool with_stream = true;
  std::function<void(const SessionRef&, ClipPullRequest)> on_pull;

  // Capabilities, trust record and hook are all in place before rig.start(), since the session
  // takes its handlers from the hook. The hook captures this, so the rig must not move afterwards.
  void start() {
    rig.hooks.caps.caps_bit0 = true;
    rig.hooks.caps.browse_handler = true;
    rig.hooks.caps.extra_caps = fam::CAP_REMOTE | fam::CAP_BACKUP;
    if (trusted) testkit::trust(rig.config, testkit::trusted_phone(rig.phone_keys.public_key, revoked, phone_role));
    rig.hooks.session_bound = [this](const crypto::X25519Public&, std::string_view, SessionMode,
                                     const std::shared_ptr<SessionHandle>& s, bool) {
      if (with_stream) {
        s->handlers.at<Family::MediaStream>().set([this](const SessionRef&, std::string_view device_id,
                                                         stream::StreamMsg m) {
          // The number is the message's place in its variant: an open records "stream 0", a close
          // "stream 3". The device id must be the one derived from the phone's key; a different
          // one records "?" and fails the comparison.
          seen.add(fmt::format("stream {} {}", m.index(), device_id == identity::device_id_text_for_key(rig.phone_keys.public_key) ? "phone" : "?"));
        });
      }
      s->handlers.at<Family::Remote>().set([this](const SessionRef&, RemotePeer p, fam::RemoteMsg m) {
        seen.add(fmt::format("remote {} {}", m.index(), p.allowed));
      });
      s->handlers.at<Family::Browse>().set(
          [this](const SessionRef&, BrowsePeerMessage m) { seen.add(fmt::format("browse {}", m.message.index())); });
      s->handlers.at<Family::Edit>().set([this](const SessionRef&, fam::EditMsg) { seen.add("edit"); });
      s->handlers.at<Family::Open>().set([this](const SessionRef&, fam::OpenMsg) { seen.add("open"); });
      s->handlers.at<Family::Update>().set([this](const SessionRef&, fam::UpdateMsg) { seen.add("update"); });
      s->handlers.at<Family::Capture>().set([this](const SessionRef&, fam::CaptureMsg) { seen.add("capture"); });
      s->handlers.at<Family::Print>().set([this](const SessionRef&, fam::PrintMsg) { seen.add("print"); });
      s->handlers.at<Family::Backup>().set([this](const SessionRef&, fam::BackupMsg) { seen.add("backup"); });
      // Sync frames come undecoded, so the type itself is recorded in hex: 0xA7 gives "sync a7".
      s->handlers.at<Family::Links>().set(
          [this](const SessionRef&, std::uint8_t t, ByteView) { seen.add(fmt::format("sync {:x}", t)); });
      s->handlers.at<Family::Clip>().set([this](const SessionRef& session, ClipPullRequest r) {
        seen.add(fmt::format("pull {}", r.req_id));
        if (on_pull) on_pull(session, std::move(r));
      });
    };
    rig.start();
  }

  void send(const Frame& f) { rig.phone.send(f); }
  // Sends a Ping and reads up to its Pong: everything the PC answered before.
  std::vector<Frame> sync_point(std::uint64_t n = 99) {
    // Frames are dispatched in arrival order on one thread, and handlers run inside that dispatch.
    // Once the Pong is back, the handlers of earlier frames have returned too, so tests read the
    // recorded names without further waiting.
    rig.phone.send(wire::encode_ping(n));
    std::vector<Frame> out;
    for (;;) {
      auto f = rig.phone.read();
      if (!f) {
        // ADD_FAILURE and a return, because the ASSERT macros work only in functions that return
        // void.
        ADD_FAILURE() << "session ended";
        return out;
      }
      // The whole frame is compared, number included; a Pong for another number would be collected
      // as a reply and show up in the test.
      if (*f == wire::encode_pong(n)) return out;
      out.push_back(std::move(*f));
    }
  }
};

Frame browse_list(std::uint64_t req_id) {
  // Requests go through encode_browse_reply too: it takes the family's messages in both
  // directions.
  fam::ListRequest r;
  r.req_id = req_id;
  return fam::encode_browse_reply(r);
}
Frame browse_fetch(std::uint64_t req_id) {
  fam::FetchRequest r;
  r.req_id = req_id;
  return fam::encode_browse_reply(r);
}
Frame browse_error(std::uint64_t req_id, fam::BrowseErrorCode code) {
  return fam::encode_browse_reply(fam::BrowseError{req_id, code, std::nullopt});
}
Frame clip_pull(std::uint64_t req_id) {
  cbor::Encoder e;
  // The map size must match the pairs that follow: one key, one value.
  e.map(1);
  e.text("req_id");
  e.uint(req_id);
  return fam::family_frame(fam::CLIP_PULL, e);
}

TEST(ExtensionDispatch, FramesReachTheirFamiliesInOrderAndJunkIsDropped) {
  DispatchRig d;
  d.start();
  d.send(fam::encode_remote_reply(fam::RemoteOpen{true}));
  d.send(fam::encode_edit_message(fam::EditClose{}));
  // Not CBOR and without the CBOR flag, yet it must arrive: the sync family gets its payload as it
  // is.
  d.send(raw(0xA7, 0x00, {1, 2}));
  d.send(browse_list(1));
  d.send(fam::encode_open_message(fam::OpenRequest{2, "https://example.org/", {}, {}}));
  d.send(fam::encode_update_message(fam::UpdateResult{}));
  d.send(fam::encode_capture_message(fam::CaptureCancel{}));
  d.send(fam::encode_print_message(fam::PrintersRequest{}));
  // 0xA0 is a complete, empty CBOR map, so these frames are dropped for their type or for the
  // fields they lack, not for broken encoding. 0xB0, for one, is a stream open without its req_id.
  for (std::uint8_t t : {0x83, 0x8F, 0x97, 0xB0, 0xB5, 0xBF, 0xCE, 0xD4, 0xFF}) d.send(raw(t, 0x01, {0xA0}));
  d.send(raw(0x9A, 0x01, {0xA2, 0x61}));  // truncated CBOR
  d.send(raw(0xBA, 0x01, {0, 0, 0, 0, 0, 0, 0, 0}));  // the binary pointer with a CBOR flag
  d.send(raw(0xCC, 0x00, {0xA0}));  // missing CBOR flag
  // No junk frame is answered, and the Pong shows that none ended the session.
  EXPECT_TRUE(d.sync_point().empty());
  EXPECT_EQ(d.seen.take(), (std::vector<std::string>{"remote 0 true", "edit", "sync a7", "browse 2", "open", "update",
                                                     "capture", "print"}));
}

TEST(ExtensionDispatch, PhonesThatAreNotQualifiedAreDenied) {
  struct Case {
    const char* what;
    bool trusted;
    bool revoked;
    std::uint8_t role;
    std::uint8_t pc_role;
  };
  // Each case breaks one condition of an otherwise qualified pair: a trust record, not revoked, a
  // phone of role 1 and a PC of role 2.
  for (const Case c : {Case{"unknown", false, false, 1, 2}, Case{"revoked", true, true, 1, 2},
                       Case{"phone of role 2", true, false, 2, 2}, Case{"PC of role 1", true, false, 1, 1}}) {
    SCOPED_TRACE(c.what);
    DispatchRig d;
    d.trusted = c.trusted;
    d.revoked = c.revoked;
    d.phone_role = c.role;
    d.rig.config.role = c.pc_role;
    d.start();
    d.send(browse_list(5));
    d.send(clip_pull(6));
    d.send(fam::encode_remote_reply(fam::RemoteOpen{true}));
    d.send(fam::encode_remote_reply(fam::RemoteOpen{false}));
    auto replies = d.sync_point();
    // Four frames bring three answers: the two RemoteOpen frames share a single Denied. ASSERT,
    // because the indexing below needs the size.
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0], browse_error(5, fam::BrowseErrorCode::Denied));
    EXPECT_EQ(replies[1], fam::encode_clip_reply(6, fam::ClipCode::Denied));
    EXPECT_EQ(replies[2], fam::encode_remote_reply(fam::RemoteState{fam::RemoteStateCode::Denied, {}}));
  }
}

TEST(ExtensionDispatch, ARecordRevokedDuringTheSessionStopsEveryFamily) {
  DispatchRig d;
  d.start();
  d.send(raw(0xA1, 0x00, {}));
  d.send(fam::encode_edit_message(fam::EditClose{}));
  // Waits until both frames are through before the record changes; otherwise they could meet the
  // revoked record and be dropped.
  EXPECT_TRUE(d.sync_point(1).empty());
  EXPECT_EQ(d.seen.take(), (std::vector<std::string>{"sync a1", "edit"}));
  {
    // The dispatch reads the store under this same lock. The block must end before the next
    // sync_point(): with the lock still held, the reader would wait for it while the test waits
    // for the Pong.
    std::lock_guard lock(d.rig.config.trust_store->mutex);
    auto& devices = d.rig.config.trust_store->store.devices;
    ASSERT_TRUE(identity::revoke_trusted_device(devices, devices[0].device_id));
  }
  d.send(raw(0xA1, 0x00, {}));
  d.send(fam::encode_edit_message(fam::EditClose{}));
  d.send(fam::encode_remote_reply(fam::RemoteState{fam::RemoteStateCode::Closed, {}}));
  d.send(fam::encode_print_message(fam::PrintersRequest{}));
  d.send(browse_list(3));
  auto replies = d.sync_point(2);
  // Of the five frames only the browse request is answered; the others are dropped in silence.
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], browse_error(3, fam::BrowseErrorCode::Denied));
  // A record removed outright counts the same.
  {
    std::lock_guard lock(d.rig.config.trust_store->mutex);
    d.rig.config.trust_store->store.devices.clear();
  }
  d.send(raw(0xA1, 0x00, {}));
  EXPECT_TRUE(d.sync_point(3).empty());
  // Nothing was taken since the revocation, so this covers the frames sent after it as well as the
  // one after the removal.
  EXPECT_TRUE(d.seen.take().empty());
}

TEST(ExtensionDispatch, BrowseRateLimitAndOneFetchAtATime) {
  DispatchRig d;
  d.start();
  // The 21st and 22nd requests within a second are refused. On a busy machine
  // the 22 can take longer than a second, and then the limit has nothing to
  // show: the round is asked again once the second has passed. Every request
  // was admitted between the first send and the last answer, so a round that
  // took less than a second between those two is judged.
  bool judged = false;
  for (int round = 0; round < 20 && !judged; ++round) {
    SCOPED_TRACE(round);
    d.rig.session().browse_gate.end_fetch();  // a fetch a slow round let in
    (void)d.seen.take();
    const auto start = std::chrono::steady_clock::now();
    d.send(browse_fetch(100));
    // Refused for the running fetch, before its instant is recorded, so it uses up none of the 20.
    d.send(browse_fetch(101));  // the first still runs
    auto replies = d.sync_point(1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], browse_error(101, fam::BrowseErrorCode::Busy));
    // The recording handler never ends a fetch, so the test does it in the host's place.
    d.rig.session().browse_gate.end_fetch();
    for (std::uint64_t i = 0; i < 19; ++i) d.send(browse_list(i));  // 20 in all with the first fetch
    d.send(browse_list(50));
    // No fetch runs now, so the count alone refuses this one. The gate checks the count first,
    // which leaves its fetch flag clear for the fetch after the loop.
    d.send(browse_fetch(51));
    replies = d.sync_point(2);
    judged = std::chrono::steady_clock::now() - start < 1s;
    if (judged) {
      ASSERT_EQ(replies.size(), 2u);
      EXPECT_EQ(replies[0], browse_error(50, fam::BrowseErrorCode::Busy));
      EXPECT_EQ(replies[1], browse_error(51, fam::BrowseErrorCode::Busy));
      // One fetch and 19 lists; the refused 101, 50 and 51 reached no handler.
      EXPECT_EQ(d.seen.take().size(), 20u);
    }
    std::this_thread::sleep_for(1050ms);  // the second has passed: nothing counts any more
  }
  ASSERT_TRUE(judged) << "22 requests never came within a second";
  d.send(browse_fetch(60));
  EXPECT_TRUE(d.sync_point(3).empty());
  EXPECT_EQ(d.seen.take(), std::vector<std::string>{"browse 5"});
}

stream::StreamOpen stream_open(std::uint64_t req_id) {
  stream::StreamOpen o;
  o.req_id = req_id;
  o.video = {{stream::Codec::h264}, 1280, 720, 30};
  return o;
}

TEST(ExtensionDispatch, StreamOpensWithoutAStreamServiceAreUnavailable) {
  DispatchRig d;
  d.with_stream = false;
  d.start();
  // The refusal carries a req_id under which no waiter is registered, so it is dropped.
  d.send(stream::encode_request_refusal(3, stream::StreamRefusalCode::busy));  // an answer nobody waits for
  d.send(stream::encode_stream_open(stream_open(41)));
  d.send(stream::encode_stream_close(stream::StreamId{}, "phone_closed"));  // dropped
  // The payload is a valid open, so only the flag can be the reason for the drop.
  d.send(raw(0xB0, 0x00, stream::encode_stream_open(stream_open(42)).payload));  // no CBOR flag: dropped
  auto replies = d.sync_point();
  ASSERT_EQ(replies.size(), 1u);
  // Written out by hand to pin the bytes on the wire: a map of two pairs, req_id 41 and code
  // "unavailable". CBOR puts integers below 24 in a single byte, so 41 takes the prefix 0x18.
  EXPECT_EQ(replies[0], (Frame{Bytes{0xA2, 0x66, 'r', 'e', 'q', '_', 'i', 'd', 0x18, 41, 0x64, 'c', 'o', 'd', 'e', 0x6B,
                                     'u', 'n', 'a', 'v', 'a', 'i', 'l', 'a', 'b', 'l', 'e'},
                               0xB2, 0x01}));
  EXPECT_TRUE(d.seen.take().empty());
}

TEST(ExtensionDispatch, AStreamRefusalThatCannotBeWrittenEndsTheSession) {
  DispatchRig d;
  d.with_stream = false;
  d.start();
  // Done after start(), which needs both directions.
  d.rig.pc_socket.shutdown_send();  // the PC can read but no longer write
  d.send(stream::encode_stream_close(stream::StreamId{}, "phone_closed"));  // no answer: the session goes on
  d.send(stream::encode_stream_open(stream_open(41)));
  // sync_point() would be no use here, as the PC can no longer write a Pong.
  auto closed = d.rig.closed();
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->reason.starts_with("i/o: ")) << closed->reason;
}

TEST(ExtensionDispatch, StreamOpensAndClosesReachTheStreamService) {
  DispatchRig d;
  d.start();
  d.send(stream::encode_stream_open(stream_open(41)));
  d.send(stream::encode_stream_close(stream::StreamId{}, "phone_closed"));
  // Same family as the two before, but an answer goes to the pending-reply table even when a
  // stream handler is installed.
  d.send(stream::encode_request_refusal(3, stream::StreamRefusalCode::busy));  // an answer: not for the service
  EXPECT_TRUE(d.sync_point().empty());
  EXPECT_EQ(d.seen.take(), (std::vector<std::string>{"stream 0 phone", "stream 3 phone"}));
}

TEST(ExtensionDispatch, FamilyAnswersReachTheirWaiters) {
  DispatchRig d;
  d.start();
  auto& pending = *d.rig.session().pending;
  // The number 5 is used under three kinds of key, to show that answers are told apart by kind as
  // well as by req_id.
  const std::array<ReplyKey, 4> keys{ClipRequest{5}, BrowseRequest{5}, StreamRequest{5}, StreamRequest{6}};
  // Waiters are registered before anything is sent, since an answer without one is dropped. The
  // stream waiter covers two keys, so a grant for 5 and a refusal for 6 arrive through it in turn.
  auto clip_rx = register_reply_waiter(pending, std::span(keys).subspan(0, 1));
  auto browse_rx = register_reply_waiter(pending, std::span(keys).subspan(1, 1));
  auto stream_rx = register_reply_waiter(pending, std::span(keys).subspan(2, 2));
  ASSERT_TRUE(clip_rx && browse_rx && stream_rx);

  fam::ClipData data;
  data.req_id = 5;
  data.mime = "text/plain";
  data.size = 2;
  data.data = Bytes{'h', 'i'};
  d.send(fam::encode_clip_message(data));
  // A second answer under the same req_id: the first does not use up the waiter.
  d.send(fam::encode_clip_reply(5, fam::ClipCode::Locked));
  d.send(fam::encode_clip_reply(8, fam::ClipCode::Locked));  // nobody waits: dropped
  d.send(browse_error(5, fam::BrowseErrorCode::NotFound));
  stream::StreamGrant grant;
  grant.req_id = 5;
  grant.stream_id.fill(0x11);
  grant.key = stream::StreamKey(std::array<std::uint8_t, 32>{7});
  grant.port = 41772;
  grant.ttl_s = 30;
  d.send(stream::encode_stream_grant(grant));
  d.send(stream::encode_request_refusal(6, stream::StreamRefusalCode::unsupported));
  EXPECT_TRUE(d.sync_point().empty());
  EXPECT_TRUE(d.seen.take().empty());  // answers reach no handler

  const auto deadline = ReplyClock::now() + platform::testing::kEventBound;
  auto c1 = wait_reply(*clip_rx, deadline);
  ASSERT_TRUE(c1);
  const auto& got = std::get<fam::ClipData>(std::get<ClipReply>(*c1));
  EXPECT_EQ(got.data, data.data);
  EXPECT_EQ(got.mime, "text/plain");
  auto c2 = wait_reply(*clip_rx, deadline);
  ASSERT_TRUE(c2);
  EXPECT_EQ(std::get<fam::ClipError>(std::get<ClipReply>(*c2)).code, fam::ClipCode::Locked);
  // A deadline of now only looks at what is already there, which is enough: the Pong came after
  // the answers were sorted.
  EXPECT_FALSE(wait_reply(*clip_rx, ReplyClock::now()));  // the one for req_id 8 did not come here

  auto b = wait_reply(*browse_rx, deadline);
  ASSERT_TRUE(b);
  EXPECT_EQ(std::get<fam::BrowseError>(std::get<BrowseReply>(*b)).code, fam::BrowseErrorCode::NotFound);

  auto g = wait_reply(*stream_rx, deadline);
  ASSERT_TRUE(g);
  const auto& granted = std::get<stream::StreamGrant>(std::get<StreamReply>(*g));
  EXPECT_EQ(granted.stream_id, grant.stream_id);
  EXPECT_EQ(granted.key.data()[0], 7);
  EXPECT_EQ(granted.port, 41772);
  auto r = wait_reply(*stream_rx, deadline);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<stream::StreamRefusal>(std::get<StreamReply>(*r)),
            (stream::StreamRefusal{6, stream::StreamRefusalCode::unsupported}));
  remove_reply_waiters(pending, keys);
}

TEST(BrowseGate, TrimsOnlyInstantsASecondOrMoreOld) {
  BrowseGate g;
  const auto t0 = BrowseClock::now();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(g.admit(false, t0 + std::chrono::milliseconds(i)));
  // The oldest instant, t0, is 999 ms old and still counts, so the window holds 20.
  EXPECT_FALSE(g.admit(false, t0 + 999ms));
  EXPECT_TRUE(g.admit(false, t0 + 1000ms));  // the first has left the window
  // Dropping t0 left 19 and the last admission made it 20 again. The next oldest, t0 + 1 ms, is
  // only 999 ms old and stays.
  EXPECT_FALSE(g.admit(false, t0 + 1000ms));
}

}  // namespace
}  // namespace velkrin::session
