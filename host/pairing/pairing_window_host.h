#pragma once
// The host's side of the pairing window: opening a window and turning it
// into the offer the user interface shows, announcing the PC while it is
// open, closing it when its time is up, re-announcing a fresh code when the
// pairing layer renews it, and reporting each moment through the hooks.
//
// The window itself (PIN, QR secret, clock, attempts) lives in the pairing
// slot that the session runtime shares. This object keeps what the host adds:
// the pairing-open flag, the instant the announced window was issued, the
// last renewal announced on the pairing layer's behalf, and one expiry thread
// per announced window.
//
// Locks: the slot's lock is never held while a hook runs; the flag, the start
// instant and the last renewal each have their own, taken after the slot's
// is released. Hooks run on the calling thread (or an expiry thread).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "core/identity/clock.h"
#include "core/pairing/pairing_window.h"
#include "core/session/session_hooks.h"
#include "host/pairing/pairing_offer.h"

namespace velkrin::host {

// An expiry thread wakes this long after the window's lifetime.
inline constexpr std::chrono::milliseconds kExpiryGrace{50};

// Blocks until deadline (on the clock the host was given) and returns true,
// or returns false as soon as stop is requested.
using SleepUntil = std::function<bool(identity::MonotonicInstant deadline, std::stop_token stop)>;

struct PairingHooks {
  std::function<void()> announce;                        // republish mDNS and send a discovery announce
  std::function<void(const PairingOffer&)> opened;       // the pairing_open event
  std::function<void(std::string_view reason)> closed;   // the pairing_closed event
  std::function<void(std::string_view stage)> progress;  // the pairing_progress event
};

struct PairingWindowHostConfig {
  std::shared_ptr<pairing::PairingSlot> slot;  // required; shared with the session runtime
  PairingOfferInputs offer_inputs;
  PairingHooks hooks;  // each optional
  const platform::NetAdapters* adapters = &platform::system_net_adapters();
  const identity::MonotonicClock* clock = &identity::steady_clock();
  SleepUntil sleep_until;  // empty: a real wait on the steady clock
};

// Whether the slot holds a window within its lifetime (at most its lifetime
// since it was issued): "pw" of the mDNS record and bit 0 of the discovery
// flags. Takes the slot's lock briefly.
bool pairing_window_live(pairing::PairingSlot& slot, const identity::MonotonicClock& clock);

class PairingWindowHost {
 public:
  explicit PairingWindowHost(PairingWindowHostConfig config);
  ~PairingWindowHost();  // stop()
  PairingWindowHost(const PairingWindowHost&) = delete;
  PairingWindowHost& operator=(const PairingWindowHost&) = delete;

  // Builds the offer, stores the window in the slot (dropping any earlier
  // one) and starts the pairing session: flag set, announce, "pairing window
  // open for <s>s" logged, start instant stored, opened hook, expiry thread.
  // Returns the offer for the caller to answer with.
  PairingOffer open_pairing_window(pairing::PairingWindow window);

  // The pairing layer sent the PC's pairing record: logs and reports the
  // stage "awaiting_stored" (the only stage the host reports).
  void on_pairing_progress(int stage);

  // The pairing layer renewed the window by itself. A notice that does not
  // match the slot's window (generation and PIN) is stale and ignored without
  // a word; otherwise the renewed window is announced like a new one and its
  // generation kept as the last core reopen.
  void on_pairing_reopened(const session::PairingReopened& notice);

  // The user closed the window. The window is taken out of the slot and the
  // slot tested in one step, so of two closes (or a close and the expiry)
  // only one finds it; that one clears the flag, announces, logs "pairing
  // closed" with `reason` and raises the closed hook, in this order. False,
  // with none of that, when no window was open.
  bool close_pairing_window(std::string_view reason);

  // After a successful pairing: clears the flag and tells whether it was set
  // (the caller announces only then).
  bool take_pairing_open();
  bool pairing_open() const;

  // Takes the generation of the window last renewed by the pairing layer
  // and announced here (empty afterwards).
  std::optional<std::uint64_t> take_last_core_reopen();

  // The issue instant of the window last announced.
  std::optional<identity::MonotonicInstant> pairing_started_at() const;

  bool window_live() const { return pairing_window_live(*config_.slot, *config_.clock); }

  // Ends the expiry threads without effect and waits for them. Idempotent;
  // not from a hook.
  void stop();

 private:
  void start_pairing_session(const PairingOffer& offer, identity::MonotonicInstant issued,
                             std::chrono::nanoseconds lifetime);
  void expire_pairing_window(std::chrono::nanoseconds lifetime, identity::MonotonicInstant issued);
  void announce() const;

  struct Expiry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  PairingWindowHostConfig config_;
  std::atomic<bool> open_{false};
  mutable std::mutex started_mu_;
  std::optional<identity::MonotonicInstant> started_at_;  // guarded by started_mu_
  std::mutex reopen_mu_;
  std::optional<std::uint64_t> last_core_reopen_;  // guarded by reopen_mu_
  std::mutex expiry_mu_;
  std::vector<Expiry> expiries_;  // guarded by expiry_mu_
  bool stopped_ = false;          // guarded by expiry_mu_
};

}  // namespace velkrin::host
