/*
 * Exercises the reply table from both sides: registering and waiting as a sender would, delivering
 * and closing as the reader thread would. Most steps run on one thread, because a delivered answer
 * stays queued in the channel until it is read. Only the closing test uses a second thread, to end
 * a wait from outside.
 */
#include "core/session/pending_replies.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/testing/protocol_expect.h"

namespace velkrin::session {
namespace {

using namespace std::chrono_literals;
using velkrin::testing::fails_with;
using wire::ErrorCode;

// The span points at the by-value parameter, which is enough because the table copies the key
// before this returns.
std::expected<ReplyReceiver, ProtocolError> wait_for(PendingReplies& t, ReplyKey key) {
  return register_reply_waiter(t, std::span<const ReplyKey>(&key, 1));
}

TEST(PendingReplies, KeysMatchByKindAndValue) {
  PendingReplies t;
  auto rx = wait_for(t, TextId{7});
  ASSERT_TRUE(rx);
  deliver_reply(t, ClipboardId{7}, Ack{});  // same number, other kind: nobody waits
  deliver_reply(t, TextId{8}, Ack{});
  EXPECT_FALSE(rx->try_recv());
  deliver_reply(t, TextId{7}, Ack{});
  // A deadline of now suffices, since the answer is already queued and nothing has to be waited
  // for.
  auto got = wait_reply(*rx, ReplyClock::now());
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<Ack>(*got));
}

TEST(PendingReplies, AnswersQueueInOrderUnderOneKey) {
  PendingReplies t;
  wire::FileId id{};
  id[0] = 9;
  auto rx = wait_for(t, OfferFile{id});
  ASSERT_TRUE(rx);
  deliver_reply(t, OfferFile{id}, wire::Accept{id, 0, std::nullopt});
  deliver_reply(t, OfferFile{id}, wire::Reject{{id, ErrorCode::Cancelled, std::nullopt, std::nullopt}});
  // One deadline covers both waits, and the second answer is found because the first delivery left
  // the registration in place.
  const auto deadline = ReplyClock::now() + 1s;
  auto first = wait_reply(*rx, deadline);
  auto second = wait_reply(*rx, deadline);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::holds_alternative<wire::Accept>(*first));
  ASSERT_TRUE(std::holds_alternative<wire::Reject>(*second));
  EXPECT_EQ(std::get<wire::Reject>(*second).code, ErrorCode::Cancelled);
}

TEST(PendingReplies, TimeOutIs501UnlessTheAnswerIsAlreadyThere) {
  PendingReplies t;
  auto rx = wait_for(t, TextId{1});
  ASSERT_TRUE(rx);
  const auto start = ReplyClock::now();
  EXPECT_TRUE(fails_with(wait_reply(*rx, start + 50ms), ErrorCode::Busy, "timeout waiting for peer"));
  // Guards against a wait that gives up before its deadline.
  EXPECT_GE(ReplyClock::now() - start, 50ms);
  // An answer that is queued wins over a deadline that has passed.
  deliver_reply(t, TextId{1}, Ack{});
  EXPECT_TRUE(wait_reply(*rx, start));
}

TEST(PendingReplies, ASecondWaiterOnTheSameKeyTakesItOver) {
  PendingReplies t;
  auto first = wait_for(t, TextId{5});
  auto second = wait_for(t, TextId{5});
  ASSERT_TRUE(first && second);
  // The first one's only sending end was replaced: it ends at once.
  const auto far = ReplyClock::now() + 10s;
  auto r1 = wait_reply(*first, far);
  ASSERT_FALSE(r1);
  EXPECT_TRUE(r1.error().is_closed());
  deliver_reply(t, TextId{5}, Ack{});
  EXPECT_TRUE(wait_reply(*second, far));
}

TEST(PendingReplies, OneWaiterUnderSeveralKeysStaysUntilAllAreGone) {
  PendingReplies t;
  wire::FileId id{};
  // The same file id under two kinds makes two separate keys, so the table counts two entries for
  // one channel.
  const ReplyKey keys[] = {OfferFile{id}, DoneFile{id}};
  auto rx = register_reply_waiter(t, keys);
  ASSERT_TRUE(rx);
  EXPECT_EQ(t.size(), 2u);
  remove_reply_waiters(t, std::span<const ReplyKey>(keys, 1));
  // The sender stored under DoneFile still keeps the channel connected; only the next removal
  // drops the last one.
  EXPECT_FALSE(rx->disconnected());
  remove_reply_waiters(t, std::span<const ReplyKey>(keys + 1, 1));
  EXPECT_TRUE(rx->disconnected());
  EXPECT_EQ(t.size(), 0u);
}

TEST(PendingReplies, PeerErrorFailsEveryWaiterAndKeepsTheRegistrations) {
  PendingReplies t;
  auto a = wait_for(t, TextId{1});
  auto b = wait_for(t, ClipboardId{2});
  ASSERT_TRUE(a && b);
  fail_pending_replies(t, ErrorCode::NoSpace, "disk full");
  // Pointers let the loop read from both receivers in place.
  for (auto* rx : {&*a, &*b}) {
    auto r = wait_reply(*rx, ReplyClock::now() + 1s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ProtocolError::remote(ErrorCode::NoSpace, "disk full"));
  }
  EXPECT_EQ(t.size(), 2u);
}

TEST(PendingReplies, ClosingEndsEveryWaitAndRefusesNewOnes) {
  PendingReplies t;
  auto rx = wait_for(t, TextId{1});
  ASSERT_TRUE(rx);
  // The pause lets the wait below normally begin before the table closes. If closing came first,
  // the wait would still end with Closed.
  std::jthread closer([&] {
    std::this_thread::sleep_for(20ms);
    close_pending_replies(t);
  });
  auto r = wait_reply(*rx, ReplyClock::now() + 10s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_closed());
  closer.join();
  // The join has made sure that closing is finished, so this registration must be refused.
  auto late = wait_for(t, TextId{2});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is_closed());
  EXPECT_TRUE(t.closed());
}

TEST(PendingReplies, AnAnswerForAWaiterThatLeftIsDropped) {
  PendingReplies t;
  {
    auto rx = wait_for(t, TextId{3});
    ASSERT_TRUE(rx);
  }  // receiving end gone, key still registered
  deliver_reply(t, TextId{3}, Ack{});
  // Removal goes by key alone and works although the receiver is already destroyed.
  remove_reply_waiters(t, std::array<ReplyKey, 1>{TextId{3}});
  EXPECT_EQ(t.size(), 0u);
}

}  // namespace
}  // namespace velkrin::session
