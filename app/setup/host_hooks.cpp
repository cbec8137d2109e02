/*
 * Fills the host configuration with the objects through which the host reaches the clipboard,
 * input, printer and shell. Remote input takes two paths: laser actions are posted to the shell's
 * main thread for the overlay, and the others go straight to the input device on the calling
 * thread. The shell tools and opener hooks only give negative answers.
 */
#include "app/setup/host_hooks.h"

#include "app/clipboard/clipboard_pull.h"
#include "app/commands/remote_commands.h"
#include "app/state/app_state.h"
#include "app/window/laser_window.h"
#include "companion/settings/device_settings.h"
#include "host/print/backend/spooler_backend.h"

namespace velkrin::app {

namespace {

struct ShellToolsLeast final : host::ShellToolsHook {
  std::optional<std::string> application_name(std::string_view) override { return std::nullopt; }
  bool show_in_folder(const std::filesystem::path&) override { return false; }
};

// The system's input for the host's remote control; the laser goes to the
// overlay window on the main thread.
class RemoteInjector final : public host::InputInjector {
 public:
  RemoteInjector(const platform::AppHandle& app, std::shared_ptr<platform::InputDevice> device)
      : shell_(app.weak()), device_(std::move(device)) {}
  void inject(const companion::InputAction& action) override {
    if (const auto* laser = std::get_if<companion::InputLaser>(&action)) {
      const auto runtime = shell_.lock();
      if (!runtime) return;
      // Copied because action is only a reference, and the posted task may run after this call has
      // returned.
      const auto l = *laser;
      (void)runtime->post([weak = shell_, l] {
        // Locked again, since the runtime may have gone between posting and running.
        if (const auto rt = weak.lock()) show_laser(platform::AppHandle(rt), l.x, l.y, l.visible);
      });
      return;
    }
    companion::send_input_action(*device_, action);
  }
  bool is_secure_desktop() override { return device_->is_secure_desktop(); }

 private:
  // Weak, so that a host still holding this injector does not keep the shell runtime alive.
  std::weak_ptr<platform::ShellRuntime> shell_;
  const std::shared_ptr<platform::InputDevice> device_;
};

struct OpenerLeast final : host::OpenerHook {
  bool open_file(const std::filesystem::path&) override { return false; }
};

}  // namespace

void install_host_hooks(const platform::AppHandle& app, host::HostConfig& config) {
  config.hooks.clipboard = make_clipboard_pull_provider(app);
  config.hooks.shell_tools = std::make_shared<ShellToolsLeast>();
  config.hooks.input = std::make_shared<RemoteInjector>(app, platform::system_input());
  install_remote_permissions(app, config);
  config.hooks.opener = std::make_shared<OpenerLeast>();
  config.hooks.printer = host::print::make_spooler_backend();
}

}  // namespace velkrin::app
