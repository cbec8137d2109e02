#include "app/setup/host_hooks.h"

#include "app/clipboard/clipboard_pull.h"

namespace velkrin::app {

namespace {

struct ShellToolsLeast final : host::ShellToolsHook {
  std::optional<std::string> application_name(std::string_view) override { return std::nullopt; }
  bool show_in_folder(const std::filesystem::path&) override { return false; }
};

struct InputLeast final : host::InputInjector {
  bool desktop_reachable() override { return false; }
};

struct OpenerLeast final : host::OpenerHook {
  bool open_file(const std::filesystem::path&) override { return false; }
};

struct PrinterLeast final : host::PrinterHook {
  std::vector<std::string> printer_names() override { return {}; }
};

}  // namespace

void install_host_hooks(const platform::AppHandle& app, host::HostConfig& config) {
  config.hooks.clipboard = make_clipboard_pull_provider(app);
  config.hooks.shell_tools = std::make_shared<ShellToolsLeast>();
  config.hooks.input = std::make_shared<InputLeast>();
  config.hooks.opener = std::make_shared<OpenerLeast>();
  config.hooks.printer = std::make_shared<PrinterLeast>();
}

}  // namespace velkrin::app
