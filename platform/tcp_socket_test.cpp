#include "platform/tcp_socket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "platform/testing/socket_pair.h"

namespace velkrin::platform {
namespace {

TEST(TcpSocket, PeekLeavesBytesAndTimeoutsReport) {
  auto listener = TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  auto client = TcpSocket::connect("127.0.0.1", listener->port());
  ASSERT_TRUE(client);
  auto server = listener->accept();
  ASSERT_TRUE(server);
  EXPECT_TRUE(server->peer_address()->starts_with("127.0.0.1:"));

  const std::uint8_t hello[] = {'V', 'K', 'X', 0, 1, 5, 0, 0};
  std::uint8_t buf[8];
  // Nothing queued yet: the peek answers at once, whatever the read time-out.
  ASSERT_TRUE(server->set_recv_timeout(std::chrono::seconds(60)));
  auto none = server->peek(buf);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), std::errc::operation_would_block);
  ASSERT_TRUE(client->write_all2(std::span(hello).first(3), std::span(hello).subspan(3)));
  std::size_t got = 0;
  while (got < 8) {
    if (auto n = server->peek(buf)) got = *n;
  }
  EXPECT_EQ(std::memcmp(buf, hello, 8), 0);
  std::uint8_t again[8];
  ASSERT_TRUE(*server->read_exact(again));
  EXPECT_EQ(std::memcmp(again, hello, 8), 0);

  ASSERT_TRUE(server->set_recv_timeout(std::chrono::milliseconds(50)));
  auto r = server->read_some(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::timed_out);

  client->shutdown_both();
  // An ended connection peeks as 0, not as "nothing yet".
  auto end = server->peek(buf);
  while (!end && end.error() == std::errc::operation_would_block) end = server->peek(buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
  EXPECT_FALSE(*server->read_exact(buf));  // peer closed
}

TEST(TcpSocket, ShutdownOfADuplicateWakesABlockedReader) {
  auto listener = TcpListener::bind("127.0.0.1", 0);
  auto client = TcpSocket::connect("127.0.0.1", listener->port());
  auto server = listener->accept();
  auto dup = server->dup();
  ASSERT_TRUE(dup);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    dup->shutdown_both();
  });
  std::uint8_t b[1];
  auto n = server->read_some(b);
  t.join();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST(TcpSocket, ShutdownOfSendingOnlyLetsTheOtherWayOn) {
  auto pair = testing::connected_pair();
  ASSERT_TRUE(pair) << pair.error().message();
  pair->a.shutdown_send();
  std::uint8_t b[4];
  EXPECT_EQ(pair->b.read_some(b).value(), 0u);  // the end, as after a close
  const std::uint8_t back[] = {1, 2, 3, 4};
  ASSERT_TRUE(pair->b.write_all(back));
  ASSERT_TRUE(pair->a.read_exact(b).value());
  EXPECT_EQ(std::memcmp(b, back, 4), 0);
}

TEST(TcpSocket, SendTimeoutReadsBackWhatWasSet) {
  auto pair = testing::connected_pair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->a.send_timeout().value(), std::chrono::milliseconds(0));
  ASSERT_TRUE(pair->a.set_send_timeout(std::chrono::milliseconds(4500)));
  EXPECT_EQ(pair->a.send_timeout().value(), std::chrono::milliseconds(4500));
  // A duplicate is the same socket.
  EXPECT_EQ(pair->a.dup()->send_timeout().value(), std::chrono::milliseconds(4500));
}

// With capped buffers a writer whose reader is not reading is held up after
// about that much, not after the megabytes the system would grow them to.
TEST(TcpSocket, CappedBuffersHoldAWriterUpSoon) {
  auto pair = testing::connected_pair();
  ASSERT_TRUE(pair);
  ASSERT_TRUE(pair->a.set_buffer_sizes(64 * 1024, 64 * 1024));
  ASSERT_TRUE(pair->b.set_buffer_sizes(64 * 1024, 64 * 1024));
  ASSERT_TRUE(pair->a.set_send_timeout(std::chrono::milliseconds(200)));
  const std::vector<std::uint8_t> piece(16 * 1024, 1);
  std::size_t taken = 0;
  std::expected<void, std::error_code> r;
  while (r && taken < 64 * 1024 * 1024) {
    r = pair->a.write_all(piece);
    if (r) taken += piece.size();
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::timed_out);
  EXPECT_LT(taken, 1024u * 1024u);
}

// Writing to a peer that has gone fails (the first writes may still be taken
// into the system's buffers) and never kills the process with a signal.
TEST(TcpSocket, WritingToAPeerThatClosedFails) {
  auto pair = testing::connected_pair();
  ASSERT_TRUE(pair);
  pair->b.close();
  const std::vector<std::uint8_t> data(4096, 7);
  std::expected<void, std::error_code> r;
  for (int i = 0; i < 1000 && r; ++i) r = pair->a.write_all(data);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == std::errc::broken_pipe || r.error() == std::errc::connection_reset) << r.error().message();
}

TEST(TcpSocket, BadAddressesAreRefused) {
  EXPECT_FALSE(TcpSocket::connect("not-an-address", 1));
  EXPECT_FALSE(TcpListener::bind("localhost", 0));
}

}  // namespace
}  // namespace velkrin::platform
