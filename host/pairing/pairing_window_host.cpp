#include "host/pairing/pairing_window_host.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/log/log.h"
#include "platform/thread_name.h"

namespace velkrin::host {
namespace {

// Sleeps in slices and looks at the stop flag between them. No stop
// callback wakes it: with the Windows thread library a callback that runs
// while its waiter returns can leave the waiter blocked for good, and a stop
// that waits one slice at most is cheap.
bool sleep_on_steady_clock(identity::MonotonicInstant deadline, std::stop_token stop) {
  constexpr auto kSlice = std::chrono::milliseconds(100);
  while (!stop.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, kSlice));
  }
  return false;
}

std::uint64_t whole_seconds(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

bool pairing_window_live(pairing::PairingSlot& slot, const identity::MonotonicClock& clock) {
  auto guard = slot.lock();
  return guard->has_value() && !(*guard)->expired(clock.now());
}

PairingWindowHost::PairingWindowHost(PairingWindowHostConfig config) : config_(std::move(config)) {
  if (!config_.sleep_until) config_.sleep_until = sleep_on_steady_clock;
}

PairingWindowHost::~PairingWindowHost() { stop(); }

void PairingWindowHost::announce() const {
  if (config_.hooks.announce) config_.hooks.announce();
}

PairingOffer PairingWindowHost::open_pairing_window(pairing::PairingWindow window) {
  PairingOffer offer = build_pairing_offer(config_.offer_inputs, window, *config_.adapters);
  const auto issued = window.opened_at;
  const auto lifetime = window.duration;
  {
    auto guard = config_.slot->lock();
    *guard = std::move(window);
  }
  start_pairing_session(offer, issued, lifetime);
  return offer;
}

void PairingWindowHost::start_pairing_session(const PairingOffer& offer, identity::MonotonicInstant issued,
                                              std::chrono::nanoseconds lifetime) {
  open_.store(true);
  announce();
  log::info("pairing window open for " + std::to_string(whole_seconds(lifetime)) + "s");
  {
    std::lock_guard lock(started_mu_);
    started_at_ = issued;
  }
  if (config_.hooks.opened) config_.hooks.opened(offer);

  // The deadline is taken now rather than on the new thread, so that it does
  // not depend on when the thread first runs.
  const auto deadline = config_.clock->now() + lifetime + kExpiryGrace;
  std::lock_guard lock(expiry_mu_);
  if (stopped_) return;
  std::erase_if(expiries_, [](const Expiry& e) { return e.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    expiries_.push_back({std::jthread([this, deadline, lifetime, issued, done](std::stop_token stop) {
                           platform::set_current_thread_name("pairing-expiry");
                           if (config_.sleep_until(deadline, stop)) expire_pairing_window(lifetime, issued);
                           done->store(true);
                         }),
                         done});
  } catch (const std::system_error& e) {
    // Without its thread the window stays open until it is closed, renewed or
    // its pairing ends; phones still see its limits enforced by the pairing
    // layer.
    log::error("pairing expiry thread not started", {{"error", e.what()}});
  }
}

void PairingWindowHost::expire_pairing_window(std::chrono::nanoseconds lifetime, identity::MonotonicInstant issued) {
  {
    auto guard = config_.slot->lock();
    if (!guard->has_value()) return;
    const auto now = config_.clock->now();
    const pairing::PairingWindow& w = **guard;
    // Either the slot's window is past its own lifetime, or it is the window
    // this thread was started for (a later one has its own thread).
    const bool close = now - w.opened_at > w.duration || (w.opened_at <= issued && now >= issued + lifetime);
    if (!close) return;
    guard->reset();
  }
  open_.store(false);
  announce();
  log::info("pairing closed", {{"reason", "expired"}});
  if (config_.hooks.closed) config_.hooks.closed("expired");
}

void PairingWindowHost::on_pairing_progress(int /*stage*/) {
  log::info("pairing progress", {{"stage", "awaiting_stored"}});
  if (config_.hooks.progress) config_.hooks.progress("awaiting_stored");
}

void PairingWindowHost::on_pairing_reopened(const session::PairingReopened& notice) {
  PairingOffer offer;
  identity::MonotonicInstant issued;
  std::chrono::nanoseconds lifetime;
  std::uint64_t generation = 0;
  {
    auto guard = config_.slot->lock();
    if (!guard->has_value()) return;
    const pairing::PairingWindow& w = **guard;
    if (w.generation != notice.generation || w.pin.text() != notice.pin) return;
    offer = build_pairing_offer(config_.offer_inputs, w, *config_.adapters);
    issued = w.opened_at;
    lifetime = w.duration;
    generation = w.generation;
  }
  {
    std::lock_guard lock(reopen_mu_);
    last_core_reopen_ = generation;
  }
  log::info("pairing reopened by core: fresh code",
            {{"reason", notice.reason ? std::string_view(*notice.reason) : std::string_view("peer gone")},
             {"reopens", notice.reopens}});
  start_pairing_session(offer, issued, lifetime);
}

bool PairingWindowHost::close_pairing_window(std::string_view reason) {
  {
    auto guard = config_.slot->lock();
    if (!guard->has_value()) return false;
    guard->reset();
  }
  open_.store(false);
  announce();
  log::info("pairing closed", {{"reason", reason}});
  if (config_.hooks.closed) config_.hooks.closed(reason);
  return true;
}

bool PairingWindowHost::take_pairing_open() { return open_.exchange(false); }

bool PairingWindowHost::pairing_open() const { return open_.load(); }

std::optional<std::uint64_t> PairingWindowHost::take_last_core_reopen() {
  std::lock_guard lock(reopen_mu_);
  return std::exchange(last_core_reopen_, std::nullopt);
}

std::optional<identity::MonotonicInstant> PairingWindowHost::pairing_started_at() const {
  std::lock_guard lock(started_mu_);
  return started_at_;
}

void PairingWindowHost::stop() {
  std::vector<Expiry> expiries;
  {
    std::lock_guard lock(expiry_mu_);
    stopped_ = true;
    expiries.swap(expiries_);
  }
  for (auto& e : expiries) {
    e.thread.request_stop();
    // The last holder may let go in a hook that an expiry thread runs: that
    // thread ends by itself and cannot wait for itself.
    if (e.thread.get_id() == std::this_thread::get_id()) e.thread.detach();
  }
  expiries.clear();  // joins the others
}

}  // namespace velkrin::host
