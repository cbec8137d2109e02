/*
 * Answers a phone's request for the PC clipboard with content or a reply code. The provider checks
 * the device's read permission and its pairing, lets one read run at a time through an atomic
 * flag, and passes the snapshot to clip_outcome_of for translation. It reaches the settings and
 * the host through a weak pointer to the shell, and a shell or host that is gone gives "busy".
 */
#include "app/clipboard/clipboard_pull.h"

#include <atomic>

#include "app/state/app_state.h"
#include "companion/html/cf_html.h"
#include "companion/settings/device_settings.h"
#include "core/identity/trust_store.h"
#include "host/service/host.h"

namespace velkrin::app {

namespace {

using families::ClipCode;

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr int kPhoneRole = 1;

// A paired, not revoked phone.
bool is_paired_phone(host::Host& host, std::string_view device_id) {
  // The store's mutex is held for the whole scan. The first record with this id decides, and an
  // unknown id or a missing store counts as not paired.
  const auto trust = host.trust_store();
  if (!trust) return false;
  std::lock_guard lock(trust->mutex);
  for (const auto& d : trust->store.devices) {
    if (d.device_id == device_id) return !d.revoked && d.role == kPhoneRole;
  }
  return false;
}

class PullProvider final : public host::ClipboardPullProvider {
 public:
  explicit PullProvider(const platform::AppHandle& app) : shell_(app.weak()) {}

  // Looks at the device's setting only; pairing is checked in provide_clipboard.
  bool may_read_clipboard(std::string_view device_id) override {
    const auto runtime = shell_.lock();
    if (!runtime) return false;
    const auto state = platform::AppHandle(runtime).state<AppState>();
    if (!state || !running_host(*state)) return false;
    return companion::clipboard_read_allowed(state->device_settings.get(), device_id);
  }

  session::ClipOutcome provide_clipboard(std::string_view device_id) override {
    const auto runtime = shell_.lock();
    if (!runtime) return ClipCode::Busy;
    const platform::AppHandle app(runtime);
    const auto state = app.state<AppState>();
    const auto host = state ? running_host(*state) : nullptr;
    if (!host) return ClipCode::Busy;
    // Setting and pairing are read afresh for each pull, so a phone revoked since its last pull is
    // denied on the next.
    const bool allowed = companion::clipboard_read_allowed(state->device_settings.get(), device_id) &&
                         is_paired_phone(*host, device_id);
    // exchange sets the flag and returns its former value in one step, so of two pulls arriving
    // together just one sees false.
    const bool was_busy = in_progress_.exchange(true);
    // Denied comes before busy: a refused phone never learns of other pulls.
    ClipOutcome outcome = ClipCode::Denied;
    if (allowed) outcome = was_busy ? session::ClipOutcome(ClipCode::Busy) : clip_outcome_of(read_clipboard_snapshot(app));
    // Only the pull that set the flag clears it. If a pull answered "busy" cleared it, a third
    // could start reading while the first was still at it.
    if (!was_busy) in_progress_.store(false);
    return outcome;
  }

 private:
  using ClipOutcome = session::ClipOutcome;
  std::weak_ptr<platform::ShellRuntime> shell_;  // the host lives in the runtime's AppState
  std::atomic<bool> in_progress_{false};
};

}  // namespace

session::ClipOutcome clip_outcome_of(const ClipboardSnapshot& shot) {
  const auto from_text = [](const std::string& text, std::optional<std::string_view> html) -> session::ClipOutcome {
    auto payload = companion::clip_payload_from_text(text, html);
    // Any error other than Empty is answered as too large.
    if (!payload) return payload.error() == companion::ClipPayloadError::Empty ? ClipCode::Empty : ClipCode::TooLarge;
    session::ClipContent c;
    c.kind = payload->is_link ? families::ClipKind::Url : families::ClipKind::Text;
    c.mime = payload->mime;
    c.data.assign(payload->data.begin(), payload->data.end());
    c.html = std::move(payload->html);
    return c;
  };
  if (const auto* t = std::get_if<snapshot::TextHtml>(&shot)) return from_text(t->text, t->html);
  if (const auto* t = std::get_if<snapshot::Text>(&shot)) return from_text(t->text, std::nullopt);
  if (const auto* image = std::get_if<snapshot::Image>(&shot)) {
    const auto& png = image->png;
    if (png.empty()) return ClipCode::Empty;
    // An image of exactly 33,554,432 bytes still passes.
    if (png.size() > kMaxPulledImage) return ClipCode::TooLarge;
    // The length is tested first because std::equal reads eight bytes from png.begin(); seven
    // bytes would be overrun.
    if (png.size() < 8 || !std::equal(std::begin(kPngSignature), std::end(kPngSignature), png.begin())) {
      return ClipCode::UnsupportedKind;
    }
    session::ClipContent c;
    c.kind = families::ClipKind::Image;
    c.mime = "image/png";
    c.data.assign(png.begin(), png.end());
    return c;
  }
  if (std::holds_alternative<snapshot::Empty>(shot)) return ClipCode::Empty;
  if (std::holds_alternative<snapshot::Locked>(shot)) return ClipCode::Locked;
  // A copy its program marked private (a password) is the phone's to be refused.
  if (std::holds_alternative<snapshot::Private>(shot)) return ClipCode::Denied;
  if (std::holds_alternative<snapshot::Unavailable>(shot)) return ClipCode::Busy;
  // Reached by the kinds not handled above, such as a clipboard holding only files.
  return ClipCode::UnsupportedKind;
}

std::shared_ptr<host::ClipboardPullProvider> make_clipboard_pull_provider(const platform::AppHandle& app) {
  return std::make_shared<PullProvider>(app);
}

}  // namespace velkrin::app
