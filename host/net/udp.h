#pragma once
// Boost.Asio as the discovery listener and the mDNS responder use it: UDP
// sockets and timers run by one io_context on the component's own thread.
// <utility> comes first: Debian's Asio 1.18 uses std::exchange and friends
// without including it, which g++ 12 no longer does for it.
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "host/links/links.h"

namespace velkrin::host::udp {

namespace asio = boost::asio;
using socket = boost::asio::ip::udp::socket;
using endpoint = boost::asio::ip::udp::endpoint;
using error_code = boost::system::error_code;

inline boost::asio::ip::address_v4 to_asio(const platform::Ipv4Address& a) {
  return boost::asio::ip::address_v4(a.octets);
}
inline platform::Ipv4Address from_asio(const boost::asio::ip::address_v4& a) { return {a.to_bytes()}; }
inline endpoint to_endpoint(const Ipv4Endpoint& e) { return endpoint(to_asio(e.addr), e.port); }

// "a.b.c.d:port", or "[v6]:port".
inline std::string endpoint_text(const endpoint& e) {
  const auto a = e.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(e.port());
  return a.to_string() + ":" + std::to_string(e.port());
}

}  // namespace velkrin::host::udp
