#include "companion/sync/sync_peer.h"

#include <gtest/gtest.h>

#include "companion/sync/apply.h"
#include "companion/sync/op_cbor.h"

namespace velkrin::companion::sync {
namespace {

// n operations of device d in namespace ns, each with a text of the given size.
void add_ops(Streams& streams, const std::string& ns, const std::string& d, int n, std::size_t text = 1) {
  Stream& s = streams[ns];
  for (int k = 0; k < n; ++k) {
    Op op;
    op.d = d;
    op.n = s.logs[d].size() + 1;
    op.w = 1;
    op.r = "r";
    op.f = {{"t", std::string(text, 'x')}};
    apply_op(s, op);
  }
}

SyncPeer ready_peer(std::set<std::string> namespaces = {"note"}) {
  SyncPeer p;
  p.ready = true;
  p.namespaces = std::move(namespaces);
  return p;
}

std::vector<std::size_t> batch_sizes(const std::vector<SyncMessage>& messages) {
  std::vector<std::size_t> out;
  for (const auto& m : messages) out.push_back(std::get<SyncOps>(m).ops.size());
  return out;
}

TEST(OpsForPeer, NothingUntilReady) {
  Streams streams;
  add_ops(streams, "note", "a", 3);
  SyncPeer p = ready_peer();
  p.ready = false;
  EXPECT_TRUE(ops_for_peer(p, streams).empty());
  EXPECT_EQ(p.next_batch, 1u);
  EXPECT_EQ(p.in_flight, 0u);
  EXPECT_TRUE(p.sent.empty());
}

TEST(OpsForPeer, CutsBatchesByCountAndAdvancesSent) {
  Streams streams;
  add_ops(streams, "note", "b", 1);
  add_ops(streams, "note", "a", 400);
  SyncPeer p = ready_peer();
  const auto out = ops_for_peer(p, streams);
  EXPECT_EQ(batch_sizes(out), (std::vector<std::size_t>{400, 1}));
  EXPECT_EQ(std::get<SyncOps>(out[0]).b, 1u);
  EXPECT_EQ(std::get<SyncOps>(out[1]).b, 2u);
  EXPECT_EQ(std::get<SyncOps>(out[1]).ops[0].d, "b");  // devices in order
  EXPECT_EQ(std::get<SyncOps>(out[0]).s, "note");
  EXPECT_EQ(p.in_flight, 2u);
  EXPECT_EQ(p.next_batch, 3u);
  EXPECT_EQ(p.sent["note"], (DeviceCounts{{"a", 400}, {"b", 1}}));
  // Sent once: a second call has nothing new.
  EXPECT_TRUE(ops_for_peer(p, streams).empty());
  add_ops(streams, "note", "a", 1);
  EXPECT_EQ(batch_sizes(ops_for_peer(p, streams)), (std::vector<std::size_t>{1}));
}

TEST(OpsForPeer, AtMostFourBatchesUnanswered) {
  Streams streams;
  add_ops(streams, "note", "a", 1000);
  SyncPeer p = ready_peer();
  p.in_flight = 3;
  EXPECT_EQ(batch_sizes(ops_for_peer(p, streams)), (std::vector<std::size_t>{400}));
  EXPECT_EQ(p.in_flight, 4u);
  EXPECT_TRUE(ops_for_peer(p, streams).empty());
  EXPECT_EQ(p.sent["note"]["a"], 400u);
}

TEST(OpsForPeer, CutsBatchesByEncodedSize) {
  Streams streams;
  add_ops(streams, "note", "a", 2, 100'000);
  add_ops(streams, "note", "b", 1, 250'000);
  add_ops(streams, "note", "c", 3, 10);
  SyncPeer p = ready_peer();
  // Two of 100k pass 0x30000 together; the 250k one is taken first in its own
  // batch and nothing fits beside it.
  EXPECT_EQ(batch_sizes(ops_for_peer(p, streams)), (std::vector<std::size_t>{1, 1, 1, 3}));

  // The limit counts operations only, up to exactly 0x30000 bytes.
  Streams exact;
  Op probe;
  probe.d = "a";
  probe.n = 1;
  probe.w = 1;
  probe.r = "r";
  probe.f = {{"t", std::string(70'000, 'x')}};  // the same head length as the texts below
  cbor::Encoder e;
  encode_op(probe, e);
  const std::size_t overhead = e.data().size() - 70'000;
  add_ops(exact, "note", "a", 2, kMaxBatchBytes / 2 - overhead);
  add_ops(exact, "note", "a", 1, 1);
  SyncPeer q = ready_peer();
  EXPECT_EQ(batch_sizes(ops_for_peer(q, exact)), (std::vector<std::size_t>{2, 1}));
}

TEST(OpsForPeer, NamespacesInOrderAndKnownCounts) {
  Streams streams;
  add_ops(streams, "clip", "a", 2);
  add_ops(streams, "note", "a", 2);
  SyncPeer p = ready_peer({"clip", "note"});
  p.in_flight = 3;
  const auto out = ops_for_peer(p, streams);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<SyncOps>(out[0]).s, "clip");

  // Known counts past the end of a log: nothing of that device is pending.
  SyncPeer q = ready_peer();
  q.sent["note"]["a"] = 10;
  add_ops(streams, "note", "a", 6);  // log of 8
  EXPECT_TRUE(ops_for_peer(q, streams).empty());
  // Only the namespaces of the session.
  SyncPeer clip_only = ready_peer({"clip"});
  EXPECT_EQ(batch_sizes(ops_for_peer(clip_only, streams)), (std::vector<std::size_t>{2}));
}

TEST(OpsForPeer, HelloOfAnEmptyReplicaListsEveryNamespace) {
  const Streams none;
  const SyncHello hello{kSyncProtocolVersion, "pcdev", streams_summary(none, {"clip", "note"})};
  // {"v":1,"dev":"pcdev","streams":{"clip":[],"note":[]}}
  EXPECT_EQ(encode_sync_message(hello),
            (Bytes{0xA3, 0x61, 'v', 0x01, 0x63, 'd', 'e', 'v', 0x65, 'p', 'c', 'd', 'e', 'v', 0x67, 's', 't', 'r', 'e',
                   'a', 'm', 's', 0xA2, 0x64, 'c', 'l', 'i', 'p', 0x80, 0x64, 'n', 'o', 't', 'e', 0x80}));
}

}  // namespace
}  // namespace velkrin::companion::sync
