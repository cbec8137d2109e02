#pragma once
// The window shell of the tests: everything happens in memory. It records
// every window (with its state), menu, tray change, toast, shortcut and
// emitted event, and lets a test inject what the system would deliver:
// commands from a page, clicks on the tray and its menu, dropped files,
// close requests, global shortcuts, later starts, notification actions, and
// failures of building, emitting and the plugins.
//
// Threads: the test thread is the main thread. run() runs set-up and then
// what is queued until the queue is empty, so a test gets control back.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/shell_core.h"
#include "platform/window_shell.h"

namespace velkrin::app::testing {

struct EmittedEvent {
  std::optional<std::string> target;  // none: every window
  std::string name;
  std::string payload_json;
};

class FakeRuntime final : public shell::ShellCore {
 public:
  using ShellCore::ShellCore;

  // ---- What happened ----
  std::vector<EmittedEvent> emitted_events() const;
  std::vector<platform::Notification> toasts() const;
  std::vector<platform::NotificationActionType> action_types() const;
  std::optional<bool> autostart() const;
  // The dialogs asked for, in order.
  std::vector<platform::FileDialog> dialogs() const;
  // Drops what was recorded so far (a long-running caller keeps memory flat).
  void forget_records();

  // ---- Injection ----
  // Calls a command as a page of window label would; runs the queue and
  // gives the answer (nullopt when none came yet, as for a dialog).
  std::optional<shell::PageAnswer> invoke(const std::string& label, const std::string& command,
                                          const std::string& args_json = "{}");
  // The same for a command of any kind: one that runs off the main thread
  // is waited for (within the limit), serving the main thread's queue
  // meanwhile.
  std::optional<shell::PageAnswer> invoke_waiting(const std::string& label, const std::string& command,
                                                  const std::string& args_json = "{}",
                                                  std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Where the answer of call() lands, from whichever thread answers.
  class AnswerBox {
   public:
    void put(shell::PageAnswer answer);
    // The answer once it came, or nullopt after the limit.
    std::optional<shell::PageAnswer> wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::optional<shell::PageAnswer> peek() const;

   private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::optional<shell::PageAnswer> answer_;  // guarded by mu_
  };
  // Calls a command with the page's channels (nullptr for an id the page has
  // not made) and runs the queue; the answer may come later.
  std::shared_ptr<AnswerBox> call(
      const std::string& label, const std::string& command, const std::string& args_json = "{}",
      std::function<std::shared_ptr<platform::Channel>(std::uint64_t)> channels = nullptr);
  void close_requested(const std::string& label);
  void drop_files(const std::string& label, std::vector<std::filesystem::path> paths);
  void click_tray(const std::string& tray_id, platform::MouseButton button);
  void choose_menu(const std::string& tray_id, const std::string& entry_id);
  void press_shortcut(const platform::Shortcut& shortcut, platform::ShortcutState state);
  void second_start(std::vector<std::string> args, std::string working_folder);
  void act_on_notification(const platform::NotificationAction& action);
  // The next dialog answers this (nullopt: cancelled).
  void answer_next_dialog(std::optional<std::vector<std::filesystem::path>> paths);
  // Failures of the next operations of a kind.
  void fail_emits(bool fail) { fail_emits_ = fail; }
  void fail_notifications(bool fail) { fail_notifications_ = fail; }
  void fail_tray(bool fail) { fail_tray_ = fail; }
  // Dialogs answer as on a system without them (Linux).
  void fail_dialogs(bool fail) { fail_dialogs_ = fail; }
  // The configuration folder the app is told (none: the system has none),
  // in place of the user's own.
  void use_config_dir(std::optional<std::filesystem::path> dir);

  // Runs what is queued; gives the exit code once an exit was asked for.
  std::optional<std::expected<int, std::string>> drain() { return run_until_idle(); }

  // ---- Overrides that record ----
  platform::ShellResult<> emit(std::string_view name, std::string payload_json) override;
  platform::ShellResult<> emit_to(std::string_view label, std::string_view name, std::string payload_json) override;
  platform::ShellResult<> create_tray(platform::TrayConfig config) override;
  platform::ShellResult<> create_menu(std::string menu_id, platform::Menu menu) override;
  platform::ShellResult<> show_notification(platform::Notification notification) override;
  platform::ShellResult<> register_action_types(std::vector<platform::NotificationActionType> types) override;
  void pick_paths(platform::FileDialog dialog,
                  std::function<void(platform::ShellResult<std::optional<std::vector<std::filesystem::path>>>)> done)
      override;
  platform::ShellResult<> set_autostart(bool enabled) override;
  platform::ShellResult<bool> autostart_enabled() const override;
  std::optional<std::filesystem::path> app_config_dir() const override;

 protected:
  bool deliver_to_pages(const std::string&, std::string_view, const std::string&) override { return true; }
  void emitted(std::optional<std::string_view> label, std::string_view name, const std::string& payload) override;

 private:
  mutable std::mutex record_mu_;
  std::vector<EmittedEvent> events_;                          // guarded by record_mu_
  std::vector<platform::Notification> toasts_;                // guarded by record_mu_
  std::vector<platform::NotificationActionType> action_types_;  // guarded by record_mu_
  std::vector<std::optional<std::vector<std::filesystem::path>>> dialog_answers_;  // guarded by record_mu_
  std::vector<platform::FileDialog> dialogs_;                                      // guarded by record_mu_
  std::optional<bool> autostart_;                             // guarded by record_mu_
  std::optional<std::optional<std::filesystem::path>> config_dir_;  // guarded by record_mu_
  bool fail_emits_ = false;
  bool fail_notifications_ = false;
  bool fail_tray_ = false;
  std::atomic<bool> fail_dialogs_{false};
};

// Builds FakeRuntime applications. run() of what it builds answers
// kStillRunning when the queue ran empty without an exit request.
class FakeShell final : public platform::WindowShell {
 public:
  static constexpr int kStillRunning = -1000;

  // Waits for file deliveries still running on threads of their own, so
  // that none outlives the test.
  ~FakeShell() override;

  // The next build fails with this message.
  void fail_build(std::string message) { build_failure_ = std::move(message); }
  // The next build meets a running copy: it hands the start over.
  void running_copy_exists(bool exists) { running_copy_ = exists; }
  // Set-up of the next build fails with this text (as a tray that cannot
  // be made would).
  void fail_setup(std::string message) { setup_failure_ = std::move(message); }

  platform::ShellResult<platform::BuildOutcome> build(platform::ShellSetup setup,
                                                      platform::ShellConfig config) override;

  // What the last build was given, and the runtime it made.
  const std::optional<platform::ShellSetup>& last_setup() const { return last_setup_; }
  const std::optional<platform::ShellConfig>& last_config() const { return last_config_; }
  std::shared_ptr<FakeRuntime> runtime() const { return runtime_; }
  // Later starts handed over by builds that met a running copy.
  const std::vector<std::vector<std::string>>& handed_over() const { return handed_over_; }

 private:
  std::optional<std::string> build_failure_;
  std::optional<std::string> setup_failure_;
  bool running_copy_ = false;
  std::optional<platform::ShellSetup> last_setup_;
  std::optional<platform::ShellConfig> last_config_;
  std::shared_ptr<FakeRuntime> runtime_;
  std::vector<std::vector<std::string>> handed_over_;
};

}  // namespace velkrin::app::testing
