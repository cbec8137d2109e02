#include "core/session/extension_dispatch.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/cbor/cbor.h"
#include "core/session/clip_pull.h"
#include "core/session/send_path.h"
#include "core/session/session_test_util.h"
#include "core/wire/control_messages.h"

namespace velkrin::session {
namespace {

namespace fam = velkrin::families;
using namespace std::chrono_literals;
using testkit::SessionRig;
using wire::Frame;

Frame raw(std::uint8_t type, std::uint8_t flags, Bytes payload) { return Frame{std::move(payload), type, flags}; }

// Records which handlers ran, in order.
struct Seen {
  std::mutex mu;
  std::vector<std::string> names;
  void add(std::string n) {
    std::lock_guard lock(mu);
    names.push_back(std::move(n));
  }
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
  bool trusted = true;
  std::uint8_t phone_role = 1;
  bool revoked = false;
  std::function<void(const SessionRef&, ClipPullRequest)> on_pull;

  void start() {
    rig.hooks.caps.caps_bit0 = true;
    rig.hooks.caps.browse_handler = true;
    rig.hooks.caps.extra_caps = fam::CAP_REMOTE | fam::CAP_BACKUP;
    if (trusted) testkit::trust(rig.config, testkit::trusted_phone(rig.phone_keys.public_key, revoked, phone_role));
    rig.hooks.session_bound = [this](const crypto::X25519Public&, std::string_view, SessionMode,
                                     const std::shared_ptr<SessionHandle>& s, bool) {
      s->remote_handler.set([this](const SessionRef&, RemotePeer p, fam::RemoteMsg m) {
        seen.add(fmt::format("remote {} {}", m.index(), p.allowed));
      });
      s->browse_handler.set([this](const SessionRef&, BrowsePeerMessage m) {
        seen.add(fmt::format("browse {}", m.message.index()));
      });
      s->edit_handler.set([this](const SessionRef&, fam::EditMsg) { seen.add("edit"); });
      s->open_handler.set([this](const SessionRef&, fam::OpenMsg) { seen.add("open"); });
      s->update_handler.set([this](const SessionRef&, fam::UpdateMsg) { seen.add("update"); });
      s->capture_handler.set([this](const SessionRef&, fam::CaptureMsg) { seen.add("capture"); });
      s->print_handler.set([this](const SessionRef&, fam::PrintMsg) { seen.add("print"); });
      s->backup_handler.set([this](const SessionRef&, fam::BackupMsg) { seen.add("backup"); });
      s->sync_frame_handler.set([this](const SessionRef&, std::uint8_t t, ByteView) { seen.add(fmt::format("sync {:x}", t)); });
      s->clip_pull_handler.set([this](const SessionRef& session, ClipPullRequest r) {
        seen.add(fmt::format("pull {}", r.req_id));
        if (on_pull) on_pull(session, std::move(r));
      });
    };
    rig.start();
  }

  void send(const Frame& f) { rig.phone.send(f); }
  // Sends a Ping and reads up to its Pong: everything the PC answered before.
  std::vector<Frame> sync_point(std::uint64_t n = 99) {
    rig.phone.send(wire::encode_ping(n));
    std::vector<Frame> out;
    for (;;) {
      auto f = rig.phone.read();
      if (!f) {
        ADD_FAILURE() << "session ended";
        return out;
      }
      if (*f == wire::encode_pong(n)) return out;
      out.push_back(std::move(*f));
    }
  }
};

Frame browse_list(std::uint64_t req_id) {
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
  d.send(raw(0xA7, 0x00, {1, 2}));
  d.send(browse_list(1));
  d.send(fam::encode_open_message(fam::OpenRequest{2, "https://example.org/", {}, {}}));
  d.send(fam::encode_update_message(fam::UpdateResult{}));
  d.send(fam::encode_capture_message(fam::CaptureCancel{}));
  d.send(fam::encode_print_message(fam::PrintersRequest{}));
  for (std::uint8_t t : {0x83, 0x8F, 0x97, 0xB0, 0xB5, 0xBF, 0xCE, 0xD4, 0xFF}) d.send(raw(t, 0x01, {0xA0}));
  d.send(raw(0x9A, 0x01, {0xA2, 0x61}));  // truncated CBOR
  d.send(raw(0xBA, 0x01, {0, 0, 0, 0, 0, 0, 0, 0}));  // the binary pointer with a CBOR flag
  d.send(raw(0xCC, 0x00, {0xA0}));  // missing CBOR flag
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
  EXPECT_TRUE(d.sync_point(1).empty());
  EXPECT_EQ(d.seen.take(), (std::vector<std::string>{"sync a1", "edit"}));
  {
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
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], browse_error(3, fam::BrowseErrorCode::Denied));
  // A record removed outright counts the same.
  {
    std::lock_guard lock(d.rig.config.trust_store->mutex);
    d.rig.config.trust_store->store.devices.clear();
  }
  d.send(raw(0xA1, 0x00, {}));
  EXPECT_TRUE(d.sync_point(3).empty());
  EXPECT_TRUE(d.seen.take().empty());
}

TEST(ExtensionDispatch, BrowseRateLimitAndOneFetchAtATime) {
  DispatchRig d;
  d.start();
  d.send(browse_fetch(100));
  d.send(browse_fetch(101));  // the first still runs
  auto replies = d.sync_point(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], browse_error(101, fam::BrowseErrorCode::Busy));
  d.rig.session().browse_gate.end_fetch();
  for (std::uint64_t i = 0; i < 19; ++i) d.send(browse_list(i));  // 20 in all with the first fetch
  d.send(browse_list(50));
  d.send(browse_fetch(51));
  replies = d.sync_point(2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], browse_error(50, fam::BrowseErrorCode::Busy));
  EXPECT_EQ(replies[1], browse_error(51, fam::BrowseErrorCode::Busy));
  EXPECT_EQ(d.seen.take().size(), 20u);
  std::this_thread::sleep_for(1050ms);
  d.send(browse_fetch(60));
  EXPECT_TRUE(d.sync_point(3).empty());
  EXPECT_EQ(d.seen.take(), std::vector<std::string>{"browse 5"});
}

TEST(BrowseGate, TrimsOnlyInstantsASecondOrMoreOld) {
  BrowseGate g;
  const auto t0 = BrowseClock::now();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(g.admit(false, t0 + std::chrono::milliseconds(i)));
  EXPECT_FALSE(g.admit(false, t0 + 999ms));
  EXPECT_TRUE(g.admit(false, t0 + 1000ms));  // the first has left the window
  EXPECT_FALSE(g.admit(false, t0 + 1000ms));
}

}  // namespace
}  // namespace velkrin::session
