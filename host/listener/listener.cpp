#include "host/listener/listener.h"

#include <algorithm>
#include <array>

#include "core/log/log.h"
#include "core/session/preamble.h"

namespace velkrin::host {

SniffVerdict sniff_preamble(platform::TcpSocket& socket, const SniffOptions& options) {
  (void)socket.set_recv_timeout(options.timeout);
  const auto start = std::chrono::steady_clock::now();
  std::array<std::uint8_t, session::kPreambleSize> buf{};
  for (;;) {
    auto n = socket.peek(buf);
    if (!n || *n == 0) return SniffVerdict::session;
    switch (session::classify_peek(ByteView(buf.data(), *n))) {
      case session::PeekVerdict::media_stream: return SniffVerdict::stream_socket;
      case session::PeekVerdict::session: return SniffVerdict::session;
      case session::PeekVerdict::wait: break;
    }
    // Part of a preamble is here: poll for the rest, up to the time-out
    // (strictly more than it ends the wait).
    if (std::chrono::steady_clock::now() - start > options.timeout) return SniffVerdict::session;
    std::this_thread::sleep_for(options.poll);
  }
}

std::chrono::milliseconds AcceptBackoff::after_failure() {
  ++failures_;
  const auto pause = next_;
  next_ = std::min(next_ * 2, kMax);
  return pause;
}

void request_listener_stop(std::atomic<bool>& stop, const std::string& address, std::uint16_t port) {
  stop.store(true);
  // The connection only wakes the blocking accept; it is closed at once.
  auto wake = platform::TcpSocket::connect(address == "0.0.0.0" ? "127.0.0.1" : address, port);
  (void)wake;
}

bool wait_in_flight_drained(const std::atomic<std::size_t>& in_flight, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (in_flight.load() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void log_connection_thread_failed(const std::string& what) {
  log::warn("connection thread not started", {{"error", what}});
}

}  // namespace velkrin::host
