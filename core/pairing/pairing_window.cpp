/*
 * Creates pairing windows and applies their limits. Opening and reopening return new values, while
 * counting attempts and rotating the QR secret change a window the caller has already locked.
 * Recording a wrong PIN locks the slot itself, so a thread still holding a Guard must not call it:
 * the mutex is not recursive.
 */
#include "core/pairing/pairing_window.h"

#include <cstdlib>

#include "core/crypto/random.h"

namespace velkrin::pairing {

namespace {

QrSecret new_qr_secret() {
  QrSecret s;
  crypto::random_bytes(s.mut());
  return s;
}

}  // namespace

Pin Pin::from_value(std::uint32_t value) {
  if (value >= 1000000) std::abort();
  Pin p;
  // Fills from the right: 42 puts '2' at index 5 and '4' at index 4, and the remaining divisions
  // yield '0'.
  for (std::size_t i = kPinLength; i-- > 0;) {
    p.digits_[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p;
}

Pin new_pin() { return Pin::from_value(crypto::random_uniform(1000000)); }

PairingWindow new_pairing_window(const identity::MonotonicClock& clock) {
  // One reading serves both instants, so they start out exactly equal.
  const auto now = clock.now();
  PairingWindow w;
  w.pin = new_pin();
  w.qr_secret = new_qr_secret();
  w.qr_issued_at = now;
  w.opened_at = now;
  w.duration = kPairingWindowDuration;
  return w;
}

PairingWindow reopen_pairing_window(const PairingWindow& old, const identity::MonotonicClock& clock) {
  PairingWindow w = new_pairing_window(clock);
  w.duration = old.duration;
  w.pin_attempts = old.pin_attempts;
  w.generation = old.generation + 1;
  w.reopens = old.reopens;
  return w;
}

bool note_pin_attempt(PairingWindow& window, const identity::MonotonicClock& clock) {
  const auto now = clock.now();
  auto& q = window.pin_attempts;
  while (!q.empty()) {
    const auto oldest = q.front();
    // Entries are in time order, so the first one still young enough ends the search. An entry
    // later than now is kept as well.
    if (oldest > now || now - oldest < kPinAttemptSpan) break;
    q.pop_front();
  }
  if (q.size() >= kMaxPinAttempts) return false;
  q.push_back(now);
  return true;
}

std::optional<QrSecret> rotate_qr_secret(PairingWindow& window, const identity::MonotonicClock& clock) {
  const auto now = clock.now();
  // Must be read before qr_issued_at is reset below, or the old secret would be judged by the new
  // one's age.
  const bool expired = window.qr_secret_expired(now);
  std::optional<QrSecret> previous = std::move(window.qr_secret);
  window.qr_secret = new_qr_secret();
  window.qr_issued_at = now;
  window.generation += 1;
  if (expired) return std::nullopt;
  return previous;
}

wire::ProtocolError record_wrong_pin(PairingSlot& slot) {
  auto guard = slot.lock();
  if (!guard->has_value()) return wire::error_new(wire::ErrorCode::PairingFailed, "wrong PIN");
  PairingWindow& w = **guard;
  w.pin_failures += 1;
  if (w.pin_failures < kPinFailuresBeforeRotation) return wire::error_new(wire::ErrorCode::PairingFailed, "wrong PIN");
  w.pin = new_pin();
  w.pin_failures = 0;
  return wire::error_new(wire::ErrorCode::PairingFailed, "wrong PIN; 3 failures, PIN rotated");
}

}  // namespace velkrin::pairing
