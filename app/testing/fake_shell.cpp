/*
 * Stands in for the window system: it builds applications in memory, records what they ask for and
 * injects what a system would deliver. FakeShell::build() makes a FakeRuntime and wraps it in a
 * FakeApp, whose run() serves the queue until it is empty. Injected events go through the
 * ShellCore base class and then drain the queue, so their queued effects are done when the call
 * returns. Records share record_mu_ and are handed out as copies, so a test can read them while
 * other threads add more.
 */
#include "app/testing/fake_shell.h"

#include <thread>

#include <chrono>
#include <utility>

#include "app/outbox/outbox.h"

namespace velkrin::app::testing {

using platform::ShellErrorKind;
using platform::ShellResult;

namespace {

// Shares ownership of the runtime with the shell, so a test can still inspect it after the program
// has let go of its application.
class FakeApp final : public platform::ShellApp {
 public:
  explicit FakeApp(std::shared_ptr<FakeRuntime> runtime) : runtime_(std::move(runtime)) {}
  platform::AppHandle handle() override { return runtime_->handle(); }
  std::expected<int, std::string> run() override {
    // No value means that the queue ran empty without an exit request. An exit code or an error is
    // passed on as it is.
    auto r = runtime_->drain();
    if (!r) return FakeShell::kStillRunning;
    return *r;
  }

 private:
  std::shared_ptr<FakeRuntime> runtime_;
};

}  // namespace

FakeShell::~FakeShell() { (void)wait_for_file_deliveries(std::chrono::seconds(30)); }

// The scripted outcomes are tried in order: a failed build, a running copy, then a failing set-up.
// The first two return early and leave the runtime of an earlier build in place.
ShellResult<platform::BuildOutcome> FakeShell::build(platform::ShellSetup setup, platform::ShellConfig config) {
  // Copied before any outcome is chosen, so last_setup() tells what was asked even when the build
  // fails, and keeps the caller's own on_setup.
  last_setup_ = setup;
  last_config_ = config;
  if (build_failure_) {
    // The exchange clears the message, so the failure hits one build and the next goes through.
    return std::unexpected(platform::ShellError{ShellErrorKind::failed, *std::exchange(build_failure_, std::nullopt)});
  }
  // Unlike the two failures, this stays on until running_copy_exists(false).
  if (running_copy_) {
    handed_over_.push_back(setup.args);
    // An outcome without an application, as this start has been handed to the other copy.
    return platform::BuildOutcome{};
  }
  if (setup_failure_) {
    std::string message = *std::exchange(setup_failure_, std::nullopt);
    // Takes the place of the program's set-up, which then does not run at all. The message is
    // captured by value because the local is gone by the time of a later call.
    setup.on_setup = [message](const platform::AppHandle&) -> std::expected<void, std::string> {
      return std::unexpected(message);
    };
  }
  runtime_ = std::make_shared<FakeRuntime>(std::move(setup), std::move(config));
  runtime_->start();
  return platform::BuildOutcome{std::make_unique<FakeApp>(runtime_)};
}

void FakeRuntime::emitted(std::optional<std::string_view> label, std::string_view name, const std::string& payload) {
  std::lock_guard lock(record_mu_);
  // Label and name are views into the caller's text, so the record takes its own strings. No label
  // means that the event went to all windows.
  events_.push_back({label ? std::optional<std::string>(std::string(*label)) : std::nullopt, std::string(name),
                     payload});
}

std::vector<EmittedEvent> FakeRuntime::emitted_events() const {
  std::lock_guard lock(record_mu_);
  return events_;
}

std::vector<platform::Notification> FakeRuntime::toasts() const {
  std::lock_guard lock(record_mu_);
  return toasts_;
}

std::vector<platform::NotificationActionType> FakeRuntime::action_types() const {
  std::lock_guard lock(record_mu_);
  return action_types_;
}

std::optional<bool> FakeRuntime::autostart() const {
  std::lock_guard lock(record_mu_);
  return autostart_;
}

ShellResult<> FakeRuntime::emit(std::string_view name, std::string payload_json) {
  // Returns before the base class is reached, so a failed emit leaves no event in the record. The
  // switch stays on until it is turned off.
  if (fail_emits_) return std::unexpected(platform::ShellError{ShellErrorKind::failed, "emit failed"});
  return ShellCore::emit(name, std::move(payload_json));
}

ShellResult<> FakeRuntime::emit_to(std::string_view label, std::string_view name, std::string payload_json) {
  if (fail_emits_) return std::unexpected(platform::ShellError{ShellErrorKind::failed, "emit failed"});
  return ShellCore::emit_to(label, name, std::move(payload_json));
}

ShellResult<> FakeRuntime::create_tray(platform::TrayConfig config) {
  if (fail_tray_) return std::unexpected(platform::ShellError{ShellErrorKind::failed, "tray icon failed"});
  return ShellCore::create_tray(std::move(config));
}

ShellResult<> FakeRuntime::create_menu(std::string menu_id, platform::Menu menu) {
  // One switch fails both halves of the tray, the icon and its menu.
  if (fail_tray_) return std::unexpected(platform::ShellError{ShellErrorKind::failed, "menu failed"});
  return ShellCore::create_menu(std::move(menu_id), std::move(menu));
}

ShellResult<> FakeRuntime::show_notification(platform::Notification notification) {
  // A failed toast is not recorded, so toasts() lists those the program was told had been shown.
  if (fail_notifications_) return std::unexpected(platform::ShellError{ShellErrorKind::failed, "toast failed"});
  std::lock_guard lock(record_mu_);
  toasts_.push_back(std::move(notification));
  return {};
}

ShellResult<> FakeRuntime::register_action_types(std::vector<platform::NotificationActionType> types) {
  std::lock_guard lock(record_mu_);
  // Appends, so types registered twice are listed twice.
  for (auto& t : types) action_types_.push_back(std::move(t));
  return {};
}

void FakeRuntime::pick_paths(platform::FileDialog dialog,
                             std::function<void(ShellResult<std::optional<std::vector<std::filesystem::path>>>)> done) {
  if (fail_dialogs_) {
    // The base class gives the answer here. The dialog is not recorded and a prepared answer stays
    // for a later one.
    ShellCore::pick_paths(std::move(dialog), std::move(done));
    return;
  }
  // Stays empty when no answer was prepared, which the program sees as a cancelled dialog.
  std::optional<std::vector<std::filesystem::path>> answer;
  {
    std::lock_guard lock(record_mu_);
    dialogs_.push_back(std::move(dialog));
    if (!dialog_answers_.empty()) {
      // Answers are used up in the order they were given, one for each dialog.
      answer = std::move(dialog_answers_.front());
      dialog_answers_.erase(dialog_answers_.begin());
    }
  }
  // Queued instead of called here, so done runs when the main thread serves its queue.
  post([done = std::move(done), answer = std::move(answer)] { done(answer); });
}

std::vector<platform::FileDialog> FakeRuntime::dialogs() const {
  std::lock_guard lock(record_mu_);
  return dialogs_;
}

// Prepared dialog answers, action types, autostart and the configuration folder are kept: the
// program still depends on some of them, and they do not grow with each event.
void FakeRuntime::forget_records() {
  std::lock_guard lock(record_mu_);
  events_.clear();
  toasts_.clear();
  dialogs_.clear();
}

void FakeRuntime::answer_next_dialog(std::optional<std::vector<std::filesystem::path>> paths) {
  std::lock_guard lock(record_mu_);
  dialog_answers_.push_back(std::move(paths));
}

ShellResult<> FakeRuntime::set_autostart(bool enabled) {
  std::lock_guard lock(record_mu_);
  autostart_ = enabled;
  return {};
}

ShellResult<bool> FakeRuntime::autostart_enabled() const {
  std::lock_guard lock(record_mu_);
  // Never set reads as off here, while autostart() keeps the two apart for the test.
  return autostart_.value_or(false);
}

void FakeRuntime::use_config_dir(std::optional<std::filesystem::path> dir) {
  std::lock_guard lock(record_mu_);
  config_dir_ = std::move(dir);
}

std::optional<std::filesystem::path> FakeRuntime::app_config_dir() const {
  {
    std::lock_guard lock(record_mu_);
    // Two layers of optional: an empty outer one means that no test chose a folder and the base
    // class decides; an empty inner one is the answer that the system has none.
    if (config_dir_) return *config_dir_;
  }
  return ShellCore::app_config_dir();
}

std::optional<shell::PageAnswer> FakeRuntime::invoke(const std::string& label, const std::string& command,
                                                     const std::string& args_json) {
  // Shared with the callback, because an answer may come after this call has returned and still
  // needs a place to land. There is no lock, so commands that answer from another thread go
  // through call() or invoke_waiting().
  auto answer = std::make_shared<std::optional<shell::PageAnswer>>();
  call_from_page(label, command, args_json, [answer](shell::PageAnswer a) { *answer = std::move(a); },
                 [](std::uint64_t) { return nullptr; });
  drain();
  return *answer;
}

void FakeRuntime::AnswerBox::put(shell::PageAnswer answer) {
  std::lock_guard lock(mu_);
  // The first answer stands; a second one is dropped.
  if (!answer_) answer_ = std::move(answer);
  cv_.notify_all();
}

std::optional<shell::PageAnswer> FakeRuntime::AnswerBox::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Returns at once when the answer is already there. It does not serve the queue, so a command
  // that needs the main thread to finish should be awaited with invoke_waiting() instead.
  cv_.wait_for(lock, limit, [&] { return answer_.has_value(); });
  return answer_;
}

std::optional<shell::PageAnswer> FakeRuntime::AnswerBox::peek() const {
  std::lock_guard lock(mu_);
  return answer_;
}

std::shared_ptr<FakeRuntime::AnswerBox> FakeRuntime::call(
    const std::string& label, const std::string& command, const std::string& args_json,
    std::function<std::shared_ptr<platform::Channel>(std::uint64_t)> channels) {
  auto box = std::make_shared<AnswerBox>();
  // Calling an empty std::function throws, so a page without channels gets a function that finds
  // none.
  if (!channels) channels = [](std::uint64_t) { return nullptr; };
  call_from_page(label, command, args_json, [box](shell::PageAnswer a) { box->put(std::move(a)); },
                 std::move(channels));
  // Answers given on the main thread are in the box by now; a worker's may come later.
  drain();
  return box;
}

std::optional<shell::PageAnswer> FakeRuntime::invoke_waiting(const std::string& label, const std::string& command,
                                                             const std::string& args_json,
                                                             std::chrono::milliseconds limit) {
  auto box = call(label, command, args_json);
  const auto until = std::chrono::steady_clock::now() + limit;
  // Polls instead of blocking on the box, since the worker may itself be waiting for something it
  // queued to the main thread. The short sleep keeps the loop from spinning.
  while (!box->peek() && std::chrono::steady_clock::now() < until) {
    drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Looks once more, so an answer that came during the last sleep still counts. Empty means that
  // the limit passed.
  return box->peek();
}

void FakeRuntime::close_requested(const std::string& label) {
  window_event(label, {platform::WindowEventKind::close_requested, {}, false});
  drain();
}

void FakeRuntime::drop_files(const std::string& label, std::vector<std::filesystem::path> paths) {
  window_event(label, {platform::WindowEventKind::file_drop, std::move(paths), false});
  drain();
}

void FakeRuntime::click_tray(const std::string& tray_id, platform::MouseButton button) {
  // Sends the release of the button alone; no press comes before it.
  tray_icon_event(tray_id, {platform::TrayIconEvent::Kind::click, button, platform::ButtonState::up});
  drain();
}

void FakeRuntime::choose_menu(const std::string& tray_id, const std::string& entry_id) {
  tray_menu_chosen(tray_id, entry_id);
  drain();
}

void FakeRuntime::press_shortcut(const platform::Shortcut& shortcut, platform::ShortcutState state) {
  // Delivers just the state given, so a test that needs both press and release calls this twice.
  shortcut_event(shortcut, state);
  drain();
}

// The receiving end of a later start, on a runtime that is already running. The sending end is
// build() with a running copy, which records the arguments in handed_over().
void FakeRuntime::second_start(std::vector<std::string> args, std::string working_folder) {
  later_start(std::move(args), std::move(working_folder));
  drain();
}

void FakeRuntime::act_on_notification(const platform::NotificationAction& action) {
  // Passed on as it is, without a look at toasts_ or action_types_, so a test can act on a toast
  // that was not recorded.
  notification_action(action);
  drain();
}

}  // namespace velkrin::app::testing
