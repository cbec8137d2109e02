#include "platform/tcp_socket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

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
  ASSERT_TRUE(client->write_all2(std::span(hello).first(3), std::span(hello).subspan(3)));
  std::uint8_t buf[8];
  std::size_t got = 0;
  while (got < 8) got = *server->peek(buf);
  EXPECT_EQ(std::memcmp(buf, hello, 8), 0);
  std::uint8_t again[8];
  ASSERT_TRUE(*server->read_exact(again));
  EXPECT_EQ(std::memcmp(again, hello, 8), 0);

  ASSERT_TRUE(server->set_recv_timeout(std::chrono::milliseconds(50)));
  auto r = server->read_some(buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::timed_out);

  client->shutdown_both();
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

TEST(TcpSocket, BadAddressesAreRefused) {
  EXPECT_FALSE(TcpSocket::connect("not-an-address", 1));
  EXPECT_FALSE(TcpListener::bind("localhost", 0));
}

}  // namespace
}  // namespace velkrin::platform
