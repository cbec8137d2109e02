#pragma once
// The PC's one open pairing offer: a six-digit PIN for PIN pairing and a
// 16-byte QR secret for QR pairing, with their limits.
//
// The host keeps at most one window in its PairingSlot. Everything that reads
// or changes the window in the slot holds the slot's lock, for a few steps and
// never while reading from the network. new_pin, new_pairing_window and
// reopen_pairing_window touch no shared state.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/crypto/secure.h"
#include "core/identity/clock.h"
#include "core/wire/protocol_error.h"

namespace velkrin::pairing {

inline constexpr std::chrono::seconds kPairingWindowDuration{300};
// PIN attempts count within this sliding span...
inline constexpr std::chrono::seconds kPinAttemptSpan{300};
// ...and no more than this many are allowed in it.
inline constexpr std::size_t kMaxPinAttempts = 10;
// Wrong PINs after which the PIN is replaced.
inline constexpr std::uint32_t kPinFailuresBeforeRotation = 3;
// A window is reopened after a failed pairing only while its count is at most this.
inline constexpr std::uint32_t kMaxReopens = 2;
inline constexpr std::size_t kPinLength = 6;
inline constexpr std::size_t kQrSecretSize = 16;

using QrSecret = crypto::Secret<kQrSecretSize>;

// Six ASCII digits. The PIN is a secret: copies wipe themselves when dropped,
// and it is never logged.
class Pin {
 public:
  Pin() { digits_.fill('0'); }
  // value must be below 1,000,000; written with leading zeros.
  static Pin from_value(std::uint32_t value);
  Pin(const Pin&) = default;
  Pin& operator=(const Pin&) = default;
  ~Pin() { crypto::secure_wipe(digits_.data(), digits_.size()); }

  std::string_view text() const { return {digits_.data(), digits_.size()}; }
  bool operator==(const Pin& o) const { return digits_ == o.digits_; }

 private:
  std::array<char, kPinLength> digits_;
};

struct PairingWindow {
  Pin pin;
  // Allowed PIN attempts, oldest first.
  std::deque<identity::MonotonicInstant> pin_attempts;
  // When the current qr_secret was issued (creation, reopen or rotation).
  identity::MonotonicInstant qr_issued_at{};
  // When the window was created or reopened; rotations leave it alone.
  identity::MonotonicInstant opened_at{};
  std::chrono::nanoseconds duration = kPairingWindowDuration;
  // Raised by every QR rotation and every reopen; the host compares it with
  // the offer it published last.
  std::uint64_t generation = 0;
  // Failed PIN exchanges since pin was last set.
  std::uint32_t pin_failures = 0;
  // Reopens after failed pairings.
  std::uint32_t reopens = 0;
  // Always set in an open window.
  std::optional<QrSecret> qr_secret;

  // More than duration since opened_at (at exactly duration it is still open).
  bool expired(identity::MonotonicInstant now) const { return now - opened_at > duration; }
  // More than duration since qr_issued_at.
  bool qr_secret_expired(identity::MonotonicInstant now) const { return now - qr_issued_at > duration; }
};

// A uniformly drawn PIN from the system's secure random source.
Pin new_pin();

// Fresh PIN and QR secret, both instants now, 300 s, empty counters. Never fails.
PairingWindow new_pairing_window(const identity::MonotonicClock& clock = identity::steady_clock());

// A new window continuing old: fresh PIN and QR secret, instants now, the old
// duration and attempt history (a reopen never lifts the attempt limit),
// generation + 1, the same reopens count, no PIN failures. The caller adds 1
// to reopens where a failed pairing reopens the offer.
PairingWindow reopen_pairing_window(const PairingWindow& old,
                                    const identity::MonotonicClock& clock = identity::steady_clock());

// Drops attempts 300 s old or older, then allows and records this attempt
// unless 10 remain. Refused attempts are not recorded. Caller holds the lock.
bool note_pin_attempt(PairingWindow& window, const identity::MonotonicClock& clock = identity::steady_clock());

// Issues a new QR secret (generation + 1) and gives back the previous one, or
// none when it had expired. Every QR-mode connection rotates, whatever its
// outcome, so one scanned code serves one connection. Caller holds the lock.
std::optional<QrSecret> rotate_qr_secret(PairingWindow& window,
                                         const identity::MonotonicClock& clock = identity::steady_clock());

// The host's pairing slot: an optional window behind the pairing lock.
class PairingSlot {
 public:
  // Holds the pairing lock for as long as it lives; gives the slot's content.
  class Guard {
   public:
    std::optional<PairingWindow>& operator*() { return *window_; }
    std::optional<PairingWindow>* operator->() { return window_; }

   private:
    friend class PairingSlot;
    Guard(std::mutex& mu, std::optional<PairingWindow>& w) : lock_(mu), window_(&w) {}
    std::unique_lock<std::mutex> lock_;
    std::optional<PairingWindow>* window_;
  };

  // Any thread; blocks while another thread holds the lock.
  Guard lock() { return Guard(mu_, window_); }

 private:
  std::mutex mu_;
  std::optional<PairingWindow> window_;  // guarded by mu_
};

// Takes the lock itself. Counts a failed PIN exchange against the window in
// the slot; the third failure replaces the PIN and starts the count again.
// Gives the 203 error the connection ends with: "wrong PIN", or "wrong PIN; 3
// failures, PIN rotated" at the rotation. An empty slot changes nothing.
wire::ProtocolError record_wrong_pin(PairingSlot& slot);

}  // namespace velkrin::pairing
