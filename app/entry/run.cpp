/*
 * Takes the program from its gathered inputs to its exit status. Maintenance switches are tried
 * first and end the run with their status. Otherwise the shell setup is filled with plugins,
 * shared state and callbacks, the application context is built on a separate thread, the shell is
 * built from both, and the calling thread enters the event loop. A failure of the context, the
 * shell or the loop writes one line to the error stream and returns kExitFailure before any later
 * stage starts.
 */
#include "app/entry/run.h"

#include "app/commands/dispatch.h"
#include "app/entry/https_port.h"
#include "app/logging/init_logging.h"
#include "app/setup/setup_app.h"
#include "app/state/app_state.h"
#include "app/state/media_channels.h"
#include "app/state/stream_state.h"
#include "app/window/quit.h"
#include "app/window/window_events.h"
#include "core/log/log.h"
#include "platform/quit_signals.h"
#include "platform/stack_thread.h"
#include "platform/thread_name.h"

namespace velkrin::app {

int run(RunInputs in) {
  std::ostream& err = *in.err;
  // This comes before all other work, so a switch run creates no state and never reaches the
  // shell.
  if (auto status = run_switches(in.args, in.switches)) return *status;

  const std::uint16_t https_port = https_port_from_env(in.velkrin_port);

  platform::ShellSetup setup;
  setup.args = in.args;
  setup.working_folder = in.working_folder;
  setup.plugins.emplace_back(platform::SingleInstancePlugin{on_second_instance});
  setup.plugins.emplace_back(platform::NotificationPlugin{});
  setup.plugins.emplace_back(platform::DialogPlugin{});
  setup.plugins.emplace_back(platform::ClipboardPlugin{});
  setup.plugins.emplace_back(platform::AutostartPlugin{{"--minimized"}});
  setup.plugins.emplace_back(
      platform::GlobalShortcutPlugin{{platform::Shortcut{std::string(kClipboardShortcut)}}, on_global_shortcut});
  setup.manage(std::make_shared<AppState>(https_port));
  setup.manage(std::make_shared<MediaChannels>());
  setup.manage(std::make_shared<StreamState>());
  setup.manage(std::make_shared<StartupEnvironment>(in.environment));
  setup.on_command = dispatch_command;
  // The arguments are copied because the callback runs later; err refers to the caller's stream,
  // which must therefore last until the event loop has ended.
  setup.on_setup = [args = in.args, &err](const platform::AppHandle& app) { return setup_app(app, args, err); };
  setup.on_window_event = on_window_event;
  // The session's end and the console's interrupt quit as the tray's "quit" does.
  setup.on_quit_request = spawn_quit;

  // The configuration is built on a thread of its own with a large stack.
  std::optional<std::expected<ApplicationContext, std::string>> context;
  // The lambda fills the local context by reference and the code below reads it without a lock, so
  // this relies on the thread having finished when the call returns.
  auto started = platform::run_on_thread_with_stack(kContextThreadStack, [&] {
    platform::set_current_thread_name("velkrin-setup");
    context = in.build_context();
  });
  if (!started) {
    err << "failed to start the configuration thread: " << started.error().message() << "\n";
    return kExitFailure;
  }
  // Two layers are checked: an empty optional means no result was stored, an empty expected
  // carries the build's error text.
  if (!context || !*context) {
    err << "failed to build the application configuration: " << (context ? context->error() : "no result") << "\n";
    return kExitFailure;
  }

  auto built = in.shell->build(std::move(setup), shell_config(**context));
  if (!built) {
    err << "error while running Velkrin: " << built.error().message << "\n";
    return kExitFailure;
  }
  if (built->handed_to_running_copy()) return 0;
  // Ctrl+C in the terminal, a termination request or a closing session quit
  // in order, as the tray's quit does; a second request ends the process.
  auto quit_requests = platform::QuitRequests::watch([app = built->app->handle()] {
    log::event(log::Level::info, kShellLogTarget, "quit requested");
    spawn_quit(app);
  });
  // This failure is only logged: the program still runs, but without the orderly quit on those
  // requests.
  if (!quit_requests) log::warn("quit requests are not watched", {{"error", quit_requests.error()}});
  auto code = built->app->run();
  if (!code) {
    err << "Failed to setup app: " << code.error() << "\n";
    return kExitFailure;
  }
  return *code;
}

}  // namespace velkrin::app
