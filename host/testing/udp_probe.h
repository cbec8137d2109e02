#pragma once
// A UDP socket on 127.0.0.1 for tests: it stands in for a phone (sending
// queries, receiving replies) and for the multicast group (tests point the
// listener's announces at it, so nothing leaves the machine).
#include <chrono>
#include <optional>

#include "core/bytes.h"
#include "host/net/udp.h"

namespace velkrin::host::testing {

class UdpProbe {
 public:
  UdpProbe() : socket_(ioc_) {
    socket_.open(boost::asio::ip::udp::v4());
    socket_.bind(udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  }

  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  udp::endpoint endpoint() const { return socket_.local_endpoint(); }

  void send(ByteView bytes, std::uint16_t to_port) {
    socket_.send_to(boost::asio::buffer(bytes.data(), bytes.size()),
                    udp::endpoint(boost::asio::ip::address_v4::loopback(), to_port));
  }

  struct Datagram {
    Bytes bytes;
    udp::endpoint from;
  };

  // The next datagram, or nothing within `limit`.
  std::optional<Datagram> receive(std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    std::optional<Datagram> got;
    Bytes buf(9000);
    udp::endpoint from;
    socket_.async_receive_from(boost::asio::buffer(buf), from, [&](const udp::error_code& ec, std::size_t n) {
      if (ec) return;
      buf.resize(n);
      got = Datagram{buf, from};
    });
    ioc_.restart();
    ioc_.run_for(limit);
    if (!got) {
      socket_.cancel();
      ioc_.restart();
      ioc_.run();
    }
    return got;
  }

 private:
  udp::asio::io_context ioc_;
  udp::socket socket_;
};

}  // namespace velkrin::host::testing
