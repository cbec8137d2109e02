/*
 * Holds the decisions and bookkeeping around accepting connections: what a new connection is,
 * judged from its queued bytes, which unfinished handshakes may stay, how long to pause after a
 * failed accept, and how to stop and drain. HandshakeSlots keeps two records under one mutex, a
 * duplicate of each socket and the count by address. A ticket from enter() links them until
 * leave().
 */
#include "host/listener/listener.h"

#include <algorithm>
#include <array>

#include "core/log/log.h"
#include "core/session/preamble.h"
#include "core/stream/stream_handshake.h"

namespace velkrin::host {

SniffVerdict sniff_verdict(ByteView queued, bool streams) {
  if (queued.size() < session::kPreambleSize) return SniffVerdict::wait;
  const bool magic = std::equal(session::kPreambleMagic.begin(), session::kPreambleMagic.end(), queued.begin());
  const std::uint8_t mode = queued[5];
  // With streams off this mode falls through to the checks below, matches neither reconnect mode
  // and is treated as a session.
  if (magic && mode == static_cast<std::uint8_t>(session::SessionMode::media_stream) && streams) {
    return queued.size() >= stream::kStreamHelloSize ? SniffVerdict::stream_socket : SniffVerdict::wait;
  }
  const bool reconnect = magic && queued[3] == session::kProtocolVersion && queued[6] == 0 && queued[7] == 0 &&
                         (mode == static_cast<std::uint8_t>(session::SessionMode::reconnect_ik) ||
                          mode == static_cast<std::uint8_t>(session::SessionMode::reconnect_xx));
  if (!reconnect) return SniffVerdict::session;
  // The first handshake message: a 2-byte big-endian length, then the message.
  if (queued.size() < session::kPreambleSize + 2) return SniffVerdict::wait;
  // Bytes 0x01 0x2C give 1 * 256 + 44 = 300, so the verdict stays wait until 300 bytes follow the
  // length field.
  const std::size_t len = (std::size_t{queued[8]} << 8) | queued[9];
  return queued.size() >= session::kPreambleSize + 2 + len ? SniffVerdict::session : SniffVerdict::wait;
}

std::optional<HandshakeSlots::Ticket> HandshakeSlots::enter(const platform::TcpSocket& socket,
                                                            const std::string& address, bool evict, bool reserved) {
  // The duplicate lets a later enter() shut the connection down while its own thread still uses
  // the original socket.
  auto dup = socket.dup();
  if (!dup) return std::nullopt;
  std::lock_guard lock(mutex_);
  while (const auto victim = first_to_give_way(by_address_, address, limits_, reserved)) {
    // Refuses on the first round, before anything is removed, so a refused entry leaves the slots
    // unchanged.
    if (!evict) return std::nullopt;
    // Its thread sees the end at its next step.
    auto it = holders_.find(*victim);
    if (it != holders_.end()) {
      it->second.shutdown_both();
      holders_.erase(it);
    }
    // Needed for the loop to move on: a victim left in the count could be picked again.
    by_address_.remove(*victim);
  }
  const Ticket t = next_++;
  holders_.emplace(t, std::move(*dup));
  by_address_.add(t, address, reserved);
  return t;
}

void HandshakeSlots::prove(Ticket ticket) {
  std::lock_guard lock(mutex_);
  // Out of the count that decides who gives way; still held until it leaves.
  by_address_.remove(ticket);
}

// Clears both records, including the duplicate that prove() leaves in place.
void HandshakeSlots::leave(Ticket ticket) {
  std::lock_guard lock(mutex_);
  holders_.erase(ticket);
  by_address_.remove(ticket);
}

// Counts proven connections too, until they leave.
std::size_t HandshakeSlots::held() const {
  std::lock_guard lock(mutex_);
  return holders_.size();
}

// Returns the current pause and doubles the next one up to kMax: if next_ is 40 ms and the cap is
// higher, this failure waits 40 ms and the following one 80 ms.
std::chrono::milliseconds AcceptBackoff::after_failure() {
  ++failures_;
  const auto pause = next_;
  next_ = std::min(next_ * 2, kMax);
  return pause;
}

bool listener_gone(std::error_code error) {
  return error == std::errc::bad_file_descriptor || error == std::errc::not_a_socket ||
         error == std::errc::invalid_argument || error == std::errc::operation_not_supported;
}

void request_listener_stop(std::atomic<bool>& stop, const std::string& address, std::uint16_t port) {
  // Set before the connection is made, so the accept it wakes already finds the flag.
  stop.store(true);
  // The connection only wakes the blocking accept; it is closed at once.
  auto wake = platform::TcpSocket::connect(address == "0.0.0.0" ? "127.0.0.1" : address, port);
  (void)wake;
}

bool wait_in_flight_drained(const std::atomic<std::size_t>& in_flight, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The count is read before the deadline, so a zero limit still gives true when nothing is in
  // flight.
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
