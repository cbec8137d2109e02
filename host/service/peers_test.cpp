/*
 * Checks the look-ups for connected phones and clipboard permission, with a host and without one.
 * The fixture writes straight into the host's live table and preferences, under the same mutexes
 * the look-ups take, so no real connection is needed. Sessions are compared by pointer, which
 * shows exactly which one a look-up found.
 */
#include "host/service/peers.h"

#include <gtest/gtest.h>

#include "core/session/memory_connection.h"
#include "host/service/running_host_test_util.h"

namespace velkrin::host {
namespace {

// Builds a new handle over in-memory connections on each call, so two handles never compare equal.
std::shared_ptr<session::SessionHandle> handle() {
  auto writer = std::make_shared<session::SessionWriter>(std::make_unique<wire::RecordWriter>(
      std::make_unique<session::MemoryConnection>(std::make_shared<session::MemoryConnection::State>()),
      Bytes(32, 0x5A)));
  return std::make_shared<session::SessionHandle>(writer, std::make_shared<session::PendingReplies>(),
                                                  std::make_unique<session::MemoryConnection>(),
                                                  std::make_shared<session::ProgressSlot>(), 0, 0,
                                                  std::chrono::seconds(30));
}

class PeerLookups : public testing::RunningHost {
 protected:
  // Connecting an id again replaces its table entry, which is how the test plays a phone coming
  // back.
  void connect(const std::string& id, std::shared_ptr<session::SessionHandle> session) {
    auto live = std::make_shared<LiveSession>();
    live->name = id + " phone";
    live->session = std::move(session);
    std::lock_guard lock(host_->tables.live_mutex);
    host_->tables.live[id] = live;
  }
  // Passing nullopt still creates an entry for the phone, which differs from a phone with no entry
  // at all.
  void prefer(const std::string& id, std::optional<bool> read) {
    std::lock_guard lock(host_->device_prefs_mutex);
    host_->device_prefs.devices[id].clipboard_read = read;
  }
};

TEST_F(PeerLookups, ConnectedPhonesAndTheirSessionsFollowTheLiveTable) {
  const std::weak_ptr<Host> weak = host_;
  EXPECT_TRUE(connected_peers(*host_).empty());
  EXPECT_EQ(session_for_peer(weak, "B"), nullptr);

  const auto first = handle();
  connect("B", first);
  connect("A", handle());
  // B was connected first, yet A comes first: the order is the table's, not that of arrival.
  EXPECT_EQ(connected_peers(*host_), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(session_for_peer(weak, "B"), first);
  EXPECT_EQ(session_for_peer(weak, "C"), nullptr);

  // The phone comes back on a new session: the look-up follows, the old
  // handle still names the old session.
  const auto second = handle();
  connect("B", second);
  const auto now = session_for_peer(weak, "B");
  EXPECT_EQ(now, second);
  // Holding first until here keeps the old session alive, so its address cannot be reused and the
  // comparison is sound.
  EXPECT_NE(now, first);
}

TEST_F(PeerLookups, OnlyAStoredYesLetsAPhoneReadTheClipboard) {
  const std::weak_ptr<Host> weak = host_;
  prefer("YES", true);
  prefer("NO", false);
  prefer("UNSET", std::nullopt);
  // UNSET has an entry without a choice and ABSENT has no entry; both must be refused just like a
  // stored no.
  const struct {
    const char* id;
    bool allowed;
  } cases[] = {{"YES", true}, {"NO", false}, {"UNSET", false}, {"ABSENT", false}};
  for (const auto& c : cases) EXPECT_EQ(clipboard_read_allowed(weak, c.id), c.allowed) << c.id;
}

// Needs no fixture, because both look-ups must return before they touch a host.
TEST(PeerLookupsWithoutHost, AGoneHostAnswersNothingAndRefuses) {
  std::weak_ptr<Host> gone;
  {
    // A weak pointer taken from an empty shared pointer locks to null, just as one does after its
    // host is destroyed.
    auto expired = std::shared_ptr<Host>();
    gone = expired;
  }
  EXPECT_EQ(session_for_peer(gone, "A"), nullptr);
  EXPECT_FALSE(clipboard_read_allowed(gone, "A"));
}

}  // namespace
}  // namespace velkrin::host
