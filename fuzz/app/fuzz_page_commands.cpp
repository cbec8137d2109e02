// Every page command with arguments a page could send: "<command>\n<the
// arguments' JSON text>". The call takes the way of a page's call (the
// shell's page call, the main thread's queue, the dispatcher, the argument
// decoder, the body) on the program's own set-up over the tests' in-memory
// shell, in a home of its own, the host not started and the system shell
// recording instead of starting anything.
//
// Whatever the input, the process goes on and the call is answered: a known
// command resolves with JSON or rejects with a JSON string; an unknown name
// is not found (the shell's own "plugin:" commands answer as they do). The decoder itself never throws, and no body
// reaches the dispatcher's last net for exceptions: a body answers its failures itself.
//
// Commands without named arguments read nothing of the input but the window
// they are called from, and some of them write reports or read whole files:
// they are left to the dispatcher's tests.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

#include "app/browse/shared_folders.h"
#include "app/commands/arguments.h"
#include "app/commands/dispatch.h"
#include "app/state/notify_state.h"
#include "app/testing/fake_app.h"
#include "companion/catalog/catalog.h"
#include "platform/standin/shell_exec_record.h"
#include "platform/testing/environment.h"
#include "platform/testing/temp_dir.h"

namespace {

using namespace velkrin;
using app::shell::PageAnswer;

struct NullChannel final : platform::Channel {
  platform::ShellResult<> send(std::span<const std::uint8_t>) override { return {}; }
};

struct Harness {
  app::testing::FakeShell shell;
  std::shared_ptr<app::testing::FakeRuntime> rt;
  std::unique_ptr<platform::testing::TempDir> dir;
  std::shared_ptr<NullChannel> channel = std::make_shared<NullChannel>();
  std::vector<app::CommandArgs> table = app::command_table();

  Harness() {
    // The program's files go to a memory-backed folder where there is one:
    // the settings commands write theirs to disk each time, and a disk's
    // syncs would make every such call cost milliseconds.
    if (std::filesystem::is_directory("/dev/shm")) platform::testing::set_environment_variable("TMPDIR", "/dev/shm");
    // From here on the system shell records what it is asked and starts nothing.
    platform::standin::clear_shell_calls();
    rt = app::testing::start_fake_app(shell);
    dir = std::make_unique<platform::testing::TempDir>("velkrin-fuzz-commands");
    rt->use_config_dir(dir->path() / "config");
    app::with_browse_state(rt->handle(), [&](app::BrowseState* s) {
      if (s) {
        s->settings_path = dir->path() / "browse-settings.json";
        s->ledger_path = dir->path() / "watch-sent.json";
      }
      return 0;
    });
    if (const auto notify = rt->handle().state<app::NotifyState>()) {
      notify->settings_path.set(dir->path() / "notify.json");
    }
  }

  const app::CommandArgs* find(std::string_view name) const {
    for (const auto& c : table) {
      if (c.name == name) return &c;
    }
    return nullptr;
  }
};

// One program for the whole run, as a page talks to one.
Harness& harness() {
  static Harness h;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& h = harness();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto newline = input.find('\n');
  const std::string name(input.substr(0, newline));
  const std::string args(newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1));
  const auto* command = h.find(name);
  if (command && command->args.empty()) return 0;

  if (command) {
    // The decoder alone: it refuses with a text, it never throws.
    platform::Invocation inv{name, args, "main", nullptr, [&](std::uint64_t id) -> std::shared_ptr<platform::Channel> {
                               return id == 1 ? h.channel : nullptr;
                             }};
    (void)app::decode_args(name, args, command->args, inv);
  }

  const auto box = h.rt->call("main", name, args, [&](std::uint64_t id) -> std::shared_ptr<platform::Channel> {
    return id == 1 ? h.channel : nullptr;
  });
  // A command that runs on the runtime answers from there; a dialog's answer
  // comes through the main thread's queue, which this thread serves.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!box->peek()) {
    if (std::chrono::steady_clock::now() > until) std::abort();  // never answered
    h.rt->drain();
    (void)box->wait(std::chrono::milliseconds(1));
  }
  const auto answer = *box->peek();
  h.rt->forget_records();
  platform::standin::clear_shell_calls();

  if (!command) {
    // The shell's own "plugin:" commands answer in any way; every other
    // unknown name is not found.
    if (!name.starts_with("plugin:") && answer.kind != PageAnswer::Kind::not_found) std::abort();
    return 0;
  }
  if (answer.kind == PageAnswer::Kind::resolved) {
    if (!nlohmann::json::accept(answer.json)) std::abort();
  } else if (answer.kind == PageAnswer::Kind::rejected) {
    const auto text = nlohmann::json::parse(answer.json, nullptr, false);
    if (!text.is_string()) std::abort();
    // The dispatcher's net caught what a body threw.
    if (text.get<std::string>().starts_with("command " + name + " failed")) std::abort();
  } else {
    std::abort();
  }
  // The texts stay English for the next input (loading a catalog is slow).
  if (name == "set_language") companion::set_locale("en");
  return 0;
}
