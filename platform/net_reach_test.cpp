#include "platform/net_reach.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/tcp_socket.h"

namespace velkrin::platform {
namespace {

// Every test program runs with VELKRIN_TEST_LOOPBACK set (the test tree sets
// it for all); these tests hold the process to loopback themselves so that
// they mean the same when run by hand.
class NetReach : public ::testing::Test {
 protected:
  void SetUp() override { set_loopback_only_for_test(true); }
};

TEST_F(NetReach, OnlyLoopbackAddressesArePermitted) {
  struct Case {
    const char* address;
    bool permitted;
  };
  const Case cases[] = {
      {"127.0.0.1", true},        {"127.255.0.9", true},   {"::1", true},
      {"::ffff:127.0.0.1", true}, {"::FFFF:127.1.2.3", true},
      {"0.0.0.0", false},         {"192.168.1.20", false}, {"10.0.0.1", false},
      {"224.0.0.169", false},     {"224.0.0.251", false},  {"255.255.255.255", false},
      {"::", false},              {"fe80::1", false},      {"::ffff:10.0.0.1", false},
      {"128.0.0.1", false},       {"localhost", false},    {"", false},
      {"127.0.0.1 ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(address_permitted(c.address), c.permitted) << c.address;
}

TEST_F(NetReach, ListenersAndConnectionsOutsideLoopbackAreRefusedBeforeAnySocket) {
  for (const char* address : {"0.0.0.0", "192.0.2.1"}) {
    const auto listener = TcpListener::bind(address, 0);
    ASSERT_FALSE(listener) << address;
    EXPECT_EQ(listener.error(), std::errc::permission_denied) << address;
  }
  // Refused here, not by the network: nothing is sent (a documentation
  // address that would otherwise be tried).
  const auto outside = TcpSocket::connect("192.0.2.1", 9);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), std::errc::permission_denied);
  EXPECT_EQ(TcpSocket::connect("::", 9).error(), std::errc::permission_denied);
  EXPECT_EQ(TcpListener::bind("not an address", 0).error(), std::errc::invalid_argument);

  auto listener = TcpListener::bind("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_TRUE(TcpSocket::connect("127.0.0.1", listener->port()));
}

TEST(NetReachFree, AFreeProcessMayUseEveryAddress) {
  set_loopback_only_for_test(false);
  EXPECT_TRUE(address_permitted("0.0.0.0"));
  EXPECT_TRUE(address_permitted("192.168.1.20"));
  set_loopback_only_for_test(true);
}

}  // namespace
}  // namespace velkrin::platform
