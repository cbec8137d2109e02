/*
 * Runs one loop that alternates between connecting, serving a session and waiting to retry.
 * attempt chooses a paired device and collects its service and characteristics; session subscribes
 * and handles what the Bluetooth callbacks put on a local event queue, so the callbacks themselves
 * never touch session state. wait_phase then holds the loop until a deadline or a retry command.
 * Commands arrive on one shared queue, and its closing ends the loop from session or wait_phase.
 * Settings pass from one session to the next through settings_.
 */
#include "app/notify/ancs_session.h"

#include <vector>

#include "core/log/log.h"
#include "core/text/ascii.h"

namespace velkrin::app {

namespace {

using Clock = identity::MonotonicClock;

struct LinkEvent {
  enum class Kind { notification_source, data_source, link_lost } kind;
  Bytes bytes;
};

class ChannelSender final : public AncsCommandSender {
 public:
  explicit ChannelSender(std::shared_ptr<AncsCommandQueue> queue) : queue_(std::move(queue)) {}
  ~ChannelSender() override { queue_->close(); }
  // True means only that the command was queued. An action or clear command that wait_phase takes
  // off the queue is dropped, as there is no session to run it.
  bool send(AncsCommand command) override {
    queue_->push(std::move(command));
    return true;
  }

 private:
  std::shared_ptr<AncsCommandQueue> queue_;
};

struct Candidate {
  std::string name;
  std::shared_ptr<platform::BleDevice> device;
  bool is_iphone = false;
};

// What a connected candidate left for the session.
struct Connection {
  std::string name;
  std::shared_ptr<platform::BleDevice> device;
  std::shared_ptr<platform::GattService> service;
  std::shared_ptr<platform::GattCharacteristic> notification_source, control_point, data_source;
};

class Runner {
 public:
  explicit Runner(AncsStart start) : s_(std::move(start)), started_(s_.clock->now()) {}

  void run() {
    for (;;) {
      if (auto connection = attempt()) {
        // A session that ends with true falls through to wait_phase, so a lost link or refused
        // subscription is not retried at once.
        if (!session(std::move(*connection))) return;
      }
      if (!wait_phase()) return;
    }
  }

 private:
  // Milliseconds since the Runner was made; all session calls that take a time get it from here,
  // so their times compare.
  std::uint64_t now_ms() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(s_.clock->now() - started_).count());
  }
  void status(NotifyStatus st, std::optional<std::string> device) { s_.publisher->set_notify_status(st, std::move(device)); }

  // Finds the phone and its service; none when the thread should wait.
  std::optional<Connection> attempt() {
    auto found = s_.adapter->paired_devices();
    if (!found) {
      status(NotifyStatus::bluetooth_off, std::nullopt);
      return std::nullopt;
    }
    std::vector<Candidate> candidates;
    for (auto& d : *found) {
      if (!d.device) continue;
      // The names Windows shows are matched after lower-casing; only ASCII
      // letters lower-case onto the letters of "iphone".
      const bool iphone = text::ascii_lowercase(d.name).find("iphone") != std::string::npos;
      candidates.push_back({d.name, d.device, iphone});
    }
    const bool by_name = std::any_of(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.is_iphone; });
    // One matching name rules out all the others: "Kitchen speaker" beside "MY IPHONE" leaves only
    // the second. With no match, every paired device is tried.
    if (by_name) std::erase_if(candidates, [](const Candidate& c) { return !c.is_iphone; });
    if (candidates.empty()) {
      status(NotifyStatus::no_iphone, std::nullopt);
      return std::nullopt;
    }
    std::optional<std::string> not_shared;
    for (const auto& c : candidates) {
      status(NotifyStatus::searching, c.name);
      auto opened = open(c);
      if (!opened) {
        log::info("ancs: connect failed: " + opened.error());
        continue;
      }
      // open has three outcomes: an error moves on to the next candidate, a connection ends the
      // search, and an empty result means the device answered without the full service, which
      // later turns the status to needs_permission.
      if (*opened) return std::move(**opened);
      if (!not_shared) not_shared = c.name;
    }
    if (not_shared)
      status(NotifyStatus::needs_permission, by_name ? candidates.front().name : *not_shared);
    else
      status(NotifyStatus::searching, candidates.front().name);
    return std::nullopt;
  }

  // The connection; none when the service or a characteristic is missing;
  // the error of a failed call.
  static std::expected<std::optional<Connection>, std::string> open(const Candidate& c) {
    auto service = c.device->open_service(kAncsServiceUuid);
    if (!service) return std::unexpected(service.error());
    if (!*service) return std::nullopt;
    Connection conn{c.name, c.device, *service, {}, {}, {}};
    // Any missing characteristic gives up the whole connection, so session can dereference all
    // three without checking.
    for (auto [uuid, slot] : {std::pair{kAncsNotificationSourceUuid, &conn.notification_source},
                              std::pair{kAncsControlPointUuid, &conn.control_point},
                              std::pair{kAncsDataSourceUuid, &conn.data_source}}) {
      auto ch = (*service)->characteristic(uuid);
      if (!ch) return std::unexpected(ch.error());
      if (!*ch) return std::nullopt;
      *slot = *ch;
    }
    return conn;
  }

  static void remove_handlers(const Connection& c) {
    c.data_source->clear_value_handler();
    c.notification_source->clear_value_handler();
    c.device->clear_link_handler();
  }

  // Runs one session; false when the thread should end.
  bool session(Connection c) {
    log::info("ancs: connected");
    status(NotifyStatus::connected, c.name);
    // The handlers share ownership of the queue, so a callback still running when session returns
    // pushes into a live object.
    auto events = std::make_shared<WaitQueue<LinkEvent>>();
    auto control_point = c.control_point;
    AncsSessionState state = ancs_session_state_new(
        settings_, [control_point](const Bytes& bytes) { return control_point->write_with_response(bytes); });
    // Handlers go on before the subscriptions below, so that values sent right after subscribing
    // are not missed.
    c.data_source->on_value([events](std::vector<std::uint8_t> v) {
      events->push({LinkEvent::Kind::data_source, Bytes(v.begin(), v.end())});
    });
    c.notification_source->on_value([events](std::vector<std::uint8_t> v) {
      events->push({LinkEvent::Kind::notification_source, Bytes(v.begin(), v.end())});
    });
    c.device->on_link_lost([events] { events->push({LinkEvent::Kind::link_lost, {}}); });

    const auto subscribed = [](platform::GattCharacteristic& ch) {
      const auto r = ch.subscribe();
      return r && *r;
    };
    // The data source comes first so that answers can be received before any notification is
    // announced. If it is refused, the second subscription is not attempted.
    if (!subscribed(*c.data_source) || !subscribed(*c.notification_source)) {
      remove_handlers(c);
      status(NotifyStatus::needs_permission, s_.publisher->notify_device());
      // The user has to act on the phone: the status stays rather than
      // turning to "searching" at once.
      teardown(state, c, /*keep_status=*/true);
      return true;
    }

    // Commands are looked at only after an event or a tick, so on a quiet link one may wait up to
    // 250 ms.
    for (;;) {
      // The process's end (no sender left) is noticed between events too.
      auto event = events->pop_until(*s_.clock, s_.clock->now() + kAncsSessionTick,
                                     [this] { return s_.commands->closed(); });
      if (!event) {
        // A tick without an event still polls with the current time; this is how a request the
        // phone never answers times out and the next one goes out.
        toasts(apply_ancs_output(state, companion::ancs_poll(state.requests, now_ms()), now_ms()), state);
      } else if (event->kind == LinkEvent::Kind::notification_source) {
        toasts(on_notification_source(state, event->bytes, now_ms()), state);
      } else if (event->kind == LinkEvent::Kind::data_source) {
        toasts(apply_ancs_output(state, companion::ancs_data_source(state.requests, event->bytes, now_ms()), now_ms()),
               state);
      }
      // Read once, so that the teardown decision and the return value agree even if the sender
      // goes away in between. Commands still queued at that point are not run.
      const bool exiting = s_.commands->closed();
      if ((event && event->kind == LinkEvent::Kind::link_lost) || exiting) {
        // The emptied list has to be published before teardown, which replaces the state.
        remove_handlers(c);
        reset_ancs_session(state);
        s_.publisher->set_ancs_status(state);
        teardown(state, c, false);
        return !exiting;
      }
      while (auto command = s_.commands->try_pop()) run_command(state, std::move(*command));
    }
  }

  // An empty batch is skipped, so quiet ticks do not reach the publisher.
  void toasts(const NotifyUpdates& batch, const AncsSessionState& state) {
    if (!batch.empty()) s_.publisher->show_notification_toast(batch, state);
  }

  void run_command(AncsSessionState& state, AncsCommand command) {
    if (const auto* action = std::get_if<AncsPerformAction>(&command)) {
      perform_notification_action(state, action->uid, action->positive);
    } else if (std::holds_alternative<AncsClearAll>(command)) {
      dismiss_all_notifications(state);
    } else if (auto* apply = std::get_if<AncsApplySettings>(&command)) {
      set_session_settings(state, std::move(apply->settings));
    } else {
      return;  // retry_now: a session is already up
    }
    s_.publisher->set_ancs_status(state);
  }

  void teardown(AncsSessionState& state, Connection& c, bool keep_status) {
    // Settings and name are copied out first because the assignments below wipe their sources; the
    // next session starts from settings_.
    settings_ = state.settings;
    const std::string name = c.name;
    state = AncsSessionState{};
    c = Connection{};  // releases the GATT session: the link is no longer kept up
    log::info("ancs: session ended");
    if (!keep_status) status(NotifyStatus::searching, name);
  }

  // False when no sender is left.
  bool wait_phase() {
    // The deadline is fixed before the loop, so other commands do not postpone the retry: a
    // settings change after 4 seconds leaves 6 to wait.
    const auto deadline = s_.clock->now() + kAncsRetryWait;
    for (;;) {
      auto command = s_.commands->pop_until(*s_.clock, deadline);
      // No command means either the deadline or a closed queue; only the closed queue ends the
      // thread.
      if (!command) return !s_.commands->closed();
      if (auto* apply = std::get_if<AncsApplySettings>(&*command)) settings_ = std::move(apply->settings);
      if (std::holds_alternative<AncsRetryNow>(*command)) return true;
    }
  }

  // Must stay the first member: started_ and settings_ are initialised from it.
  AncsStart s_;
  identity::MonotonicInstant started_;
  companion::NotifySettings settings_ = s_.settings;
};

}  // namespace

std::pair<std::shared_ptr<AncsCommandSender>, std::shared_ptr<AncsCommandQueue>> make_ancs_command_channel() {
  // Both sides share the queue, so the thread can still see that it is closed after the sender is
  // gone.
  auto queue = std::make_shared<AncsCommandQueue>();
  return {std::make_shared<ChannelSender>(queue), queue};
}

void ancs_session(AncsStart start) { Runner(std::move(start)).run(); }

}  // namespace velkrin::app
