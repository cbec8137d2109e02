/*
 * Checks what spawn_session_threads makes of the hooks and how the session it starts comes to its
 * end. Each test fills the hooks of a SessionRig first, because they are read while the session is
 * being set up, then starts it and looks at the handle, the socket or the events. The progress
 * test calls emit_progress itself with made-up times, so it needs neither a transfer nor a sleep.
 */
#include "core/session/session_handle.h"

#include <gtest/gtest.h>

#include "core/session/session_test_util.h"
#include "core/wire/control_messages.h"

namespace velkrin::session {
namespace {

using namespace std::chrono_literals;
using testkit::SessionRig;

// A failed query is reported here and gives -1 ms, which matches none of the expected time-outs,
// so the caller's comparison fails too.
std::chrono::milliseconds send_timeout_of(const platform::TcpSocket& socket) {
  auto t = socket.send_timeout();
  EXPECT_TRUE(t);
  return t.value_or(std::chrono::milliseconds(-1));
}

TEST(SpawnSessionThreads, BuildsTheHandleFromTheHooks) {
  SessionRig rig;
  rig.phone_caps = 0x1234;
  rig.hooks.caps.batch_capable = true;
  rig.hooks.caps.extra_caps = 0xFFFFFFFF;
  std::optional<std::tuple<crypto::X25519Public, std::string, SessionMode, bool>> bound;
  rig.hooks.session_bound = [&](const crypto::X25519Public& pk, std::string_view name, SessionMode mode,
                                const std::shared_ptr<SessionHandle>& s, bool just_paired) {
    EXPECT_TRUE(s);
    // The name arrives as a view of a string that ends with the set-up, so it is copied.
    bound.emplace(pk, std::string(name), mode, just_paired);
  };
  rig.start();
  ASSERT_TRUE(bound);
  EXPECT_EQ(std::get<0>(*bound), rig.phone_keys.public_key);
  EXPECT_EQ(std::get<1>(*bound), "Test phone");
  EXPECT_EQ(std::get<2>(*bound), SessionMode::reconnect_ik);
  // No pairing took place in this session, so the flag is false.
  EXPECT_FALSE(std::get<3>(*bound));
  EXPECT_EQ(rig.session().peer_caps, 0x1234u);
  EXPECT_EQ(rig.session().local_caps, local_caps(rig.hooks.caps, 2));
  EXPECT_EQ(rig.session().data_slice, 65536u);
  EXPECT_EQ(rig.accepted->peer_name, "Test phone");
  // The hooks name no write time-out, so kSessionWriteTimeout, 30000 ms, applies.
  EXPECT_EQ(send_timeout_of(rig.pc_socket), 30s);
}

TEST(SpawnSessionThreads, HandlersInTheHooksFillTheSlotsAndOfferTheirFeatures) {
  SessionRig rig;
  // Sets far more bits than the session offers, to show that just 0x0C00 of them reach local_caps.
  rig.hooks.caps.stream_caps = 0xFFFF;
  rig.hooks.handlers.at<Family::Browse>() = [](const SessionRef&, BrowsePeerMessage) {};
  rig.hooks.handlers.at<Family::Capture>() = [](const SessionRef&, families::CaptureMsg) {};
  rig.hooks.handlers.at<Family::MediaStream>() = [](const SessionRef&, std::string_view, stream::StreamMsg) {};
  rig.hooks.clip_pull_allowed = [](const ClipPullRequest&) { return true; };
  rig.hooks.clip_unavailable = true;
  rig.start();
  SessionHandle& s = rig.session();
  EXPECT_TRUE(s.handlers.at<Family::Browse>().get());
  EXPECT_TRUE(s.handlers.at<Family::Capture>().get());
  EXPECT_TRUE(s.handlers.at<Family::MediaStream>().get());
  EXPECT_TRUE(s.clip_pull_allowed.get());
  EXPECT_FALSE(s.handlers.at<Family::Print>().get());
  // Permission to pull the clipboard is a slot of its own and does not fill the Clip family's
  // handler.
  EXPECT_FALSE(s.handlers.at<Family::Clip>().get());
  EXPECT_TRUE(s.clip_unavailable.load());
  // browse 0x10 (role 2), capture 0x100, the stream bits 0x0C00 of stream_caps.
  EXPECT_EQ(s.local_caps, 0x0D10u);
}

TEST(SpawnSessionThreads, TheWriteTimeoutOfTheHooksIsTheSocketsSendTimeout) {
  SessionRig rig;
  // Not a whole number of seconds, so rounding to seconds would show.
  rig.hooks.write_timeout = 4500ms;
  rig.start();
  EXPECT_EQ(send_timeout_of(rig.pc_socket), 4500ms);
}

TEST(SpawnSessionThreads, ProgressGoesToTheCallbackThatSessionBoundInstalled) {
  SessionRig rig;
  std::vector<std::string> first_hook, bound_hook;
  rig.hooks.progress_hook = [&](const ProgressEvent& e) { first_hook.push_back(e.name); };
  rig.hooks.session_bound = [&](const crypto::X25519Public&, std::string_view, SessionMode,
                                const std::shared_ptr<SessionHandle>& s, bool) {
    EXPECT_TRUE(s->progress->installed());  // the hooks' callback is there first
    s->progress->install([&](const ProgressEvent& e) { bound_hook.push_back(e.name); });
  };
  rig.start();
  ProgressTracker t;
  t.name = "f";
  t.total = 10 << 20;
  const auto t0 = Clock::now();
  const ProgressSlot& slot = *rig.session().progress;
  // The first call reports at 0 bytes. The two refused calls must leave the tracker's last report
  // alone: had the one at 50 ms moved it to 2 MiB, the fourth would bring no new bytes and be
  // refused too. The last call comes only 1 ms after a report and passes because 10 MiB is the
  // total.
  emit_progress(t, Direction::receive, 0, slot, t0);
  emit_progress(t, Direction::receive, 2 << 20, slot, t0 + 50ms);    // too soon
  emit_progress(t, Direction::receive, 1 << 19, slot, t0 + 200ms);   // too little
  emit_progress(t, Direction::receive, 2 << 20, slot, t0 + 200ms);   // both: reported
  emit_progress(t, Direction::receive, 10 << 20, slot, t0 + 201ms);  // complete: always
  // Installing a callback replaces the earlier one; the two are not both called.
  EXPECT_TRUE(first_hook.empty());
  EXPECT_EQ(bound_hook.size(), 3u);
}

TEST(SpawnSessionThreads, SessionClosedIsTheLastEvent) {
  SessionRig rig;
  rig.start();
  // The text is sent ahead of Close, so its event must come out before the end of the session
  // does.
  rig.phone.send(wire::encode_text({5, "last words", std::nullopt}));
  rig.phone.send(wire::encode_close());
  EXPECT_TRUE(testkit::next_of<TextReceived>(rig.events()));
  EXPECT_TRUE(rig.closed());
  EXPECT_TRUE(rig.events().disconnected());
  // Nothing was queued behind SessionClosed.
  EXPECT_FALSE(rig.events().try_recv());
  // The reader thread closes the pending replies before it sends SessionClosed, so a host that has
  // seen the event can rely on this without waiting.
  EXPECT_TRUE(rig.session().pending->closed());
}

}  // namespace
}  // namespace velkrin::session
