// The shell on Linux. Folders open, and files are shown in their folder,
// with the desktop's tools (xdg-open; the file manager's ShowItems call over
// the session bus through gdbus). Everything else starts nothing and answers
// as a PC without a registered application. In test runs nothing starts at
// all: every call is recorded and answered as scripted.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/path_text.h"
#include "platform/shell_exec.h"
#include "platform/standin/shell_exec_record.h"
#include "platform/thread_name.h"

extern char** environ;

namespace velkrin::platform {

namespace {

// Set once a test has scripted or read the record: from then on this
// process starts nothing, whatever its environment says.
std::atomic<bool> g_test_touched{false};

bool recording() {
  if (g_test_touched.load()) return true;
  const char* value = std::getenv("VELKRIN_SHELL_RECORD");
  return value != nullptr && std::string_view(value) == "1";
}

// How long a tool is waited for before it counts as started: a file
// manager that xdg-open runs in its place keeps running.
constexpr std::chrono::milliseconds kToolWait{5000};
constexpr std::chrono::milliseconds kPoll{20};

// Starts a tool from PATH in a session of its own, with no standard input
// or output; gives its exit code when it ends within kToolWait, 0 when it is
// still running then (it is collected later on a thread of its own).
std::expected<int, std::string> run_tool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Ctrl+C in the program's terminal must not reach the file manager.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return std::unexpected(args[0] + ": " + std::strerror(rc));
  const auto deadline = std::chrono::steady_clock::now() + kToolWait;
  for (;;) {
    int status = 0;
    const pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (w < 0 && errno != EINTR) return std::unexpected(args[0] + ": " + std::strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPoll);
  }
  std::thread([pid] {
    set_current_thread_name("reap-child");
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return 0;
}

// xdg-open's own exit codes: 3, no tool to open it with; others, failures.
std::expected<void, FolderOpenFailure> xdg_open(const std::filesystem::path& target) {
  const auto code = run_tool({"xdg-open", path_utf8(target)});
  if (!code) return std::unexpected(FolderOpenFailure{FolderOpenFailure::Kind::no_app, code.error()});
  if (*code == 0) return {};
  const auto kind = *code == 3 ? FolderOpenFailure::Kind::no_app : FolderOpenFailure::Kind::failed;
  return std::unexpected(FolderOpenFailure{kind, "xdg-open ended with " + std::to_string(*code)});
}

// A file: URI with every byte outside the unreserved set and "/" escaped,
// so that no quote reaches the call's text.
std::string file_uri(const std::filesystem::path& file) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const char c : path_utf8(file)) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

struct Recorder {
  std::mutex mutex;
  std::vector<standin::ShellCall> calls;     // guarded by mutex
  bool succeed = false;                      // guarded by mutex
  bool scripted = false;                     // guarded by mutex
  std::optional<std::string> application;   // guarded by mutex
  standin::EditOpenScript edit_open;         // guarded by mutex
};

Recorder& recorder() {
  static auto& r = *new Recorder;  // never destroyed: calls may come while the process exits
  return r;
}

bool record(std::string op, std::string target) {
  auto& r = recorder();
  std::lock_guard lock(r.mutex);
  r.calls.push_back({std::move(op), std::move(target)});
  return r.succeed;
}

// The file manager is always there: opening a folder or showing a file
// succeeds unless a test scripted the shell to fail.
bool record_folder_call(std::string op, std::string target) {
  auto& r = recorder();
  std::lock_guard lock(r.mutex);
  r.calls.push_back({std::move(op), std::move(target)});
  return !r.scripted || r.succeed;
}

constexpr std::string_view kNoApp = "no application is set up to open this";

}  // namespace

namespace standin {

std::vector<ShellCall> shell_calls() {
  g_test_touched.store(true);
  std::lock_guard lock(recorder().mutex);
  return recorder().calls;
}

void clear_shell_calls() {
  g_test_touched.store(true);
  std::lock_guard lock(recorder().mutex);
  recorder().calls.clear();
}

void script_shell(bool succeed, std::optional<std::string> application) {
  g_test_touched.store(true);
  std::lock_guard lock(recorder().mutex);
  recorder().succeed = succeed;
  recorder().scripted = true;
  recorder().application = std::move(application);
}

void unscript_shell() {
  g_test_touched.store(true);
  std::lock_guard lock(recorder().mutex);
  recorder().succeed = false;
  recorder().scripted = false;
  recorder().application.reset();
}

void script_edit_open(EditOpenScript script) {
  g_test_touched.store(true);
  std::lock_guard lock(recorder().mutex);
  recorder().edit_open = std::move(script);
}

}  // namespace standin

std::expected<std::optional<std::string>, EditOpenFailure> shell_open_for_edit(const std::filesystem::path& file) {
  record("open_for_edit", file.string());
  std::lock_guard lock(recorder().mutex);
  const auto& script = recorder().edit_open;
  switch (script.kind) {
    case standin::EditOpenScript::Kind::opened:
      return script.text.empty() ? std::nullopt : std::optional<std::string>(script.text);
    case standin::EditOpenScript::Kind::no_app:
      return std::unexpected(EditOpenFailure{});
    case standin::EditOpenScript::Kind::failed:
      return std::unexpected(EditOpenFailure{script.text});
  }
  return std::unexpected(EditOpenFailure{});
}

void shell_mark_from_outside(const std::filesystem::path& file) {
  record("mark", file.string());
  // Linux has no zone mark; what it can do is keep the file private and
  // never executable.
  std::error_code ec;
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
}

std::expected<void, ShellOpenFailure> shell_open_file(const std::filesystem::path& file) {
  if (!record("open", file.string())) return std::unexpected(ShellOpenFailure{ShellOpenFailure::Kind::no_app, std::string(kNoApp)});
  return {};
}

std::expected<void, std::string> shell_open_url(std::string_view url) {
  if (!is_web_url(url)) return std::unexpected(std::string("only web links are opened"));
  if (!record("open_url", std::string(url))) return std::unexpected(std::string(kNoApp));
  return {};
}

std::expected<void, std::string> shell_open_mail_link(std::string_view url) {
  if (!is_mail_url(url)) return std::unexpected(std::string("only mail links are opened"));
  if (!record("open_mail", std::string(url))) return std::unexpected(std::string(kNoApp));
  return {};
}

std::optional<std::string> shell_application_name(const std::filesystem::path& file) {
  record("app_name", file.string());
  std::lock_guard lock(recorder().mutex);
  return recorder().application;
}

std::expected<void, FolderOpenFailure> shell_open_folder(const std::filesystem::path& folder) {
  if (recording()) {
    if (!record_folder_call("open_folder", path_utf8(folder))) {
      return std::unexpected(FolderOpenFailure{FolderOpenFailure::Kind::no_app, std::string(kNoApp)});
    }
    return {};
  }
  return xdg_open(folder);
}

std::expected<void, FolderOpenFailure> shell_show_file(const std::filesystem::path& file) {
  if (recording()) {
    if (!record_folder_call("reveal", path_utf8(file))) {
      return std::unexpected(FolderOpenFailure{FolderOpenFailure::Kind::failed, "the folder could not be shown"});
    }
    return {};
  }
  // The file manager selects the file where it answers the call; elsewhere
  // the folder opens.
  const auto shown = run_tool({"gdbus", "call", "--session", "--timeout", "5", "--dest",
                               "org.freedesktop.FileManager1", "--object-path", "/org/freedesktop/FileManager1",
                               "--method", "org.freedesktop.FileManager1.ShowItems",
                               "['" + file_uri(file) + "']", ""});
  if (shown && *shown == 0) return {};
  return xdg_open(file.parent_path());
}

std::expected<void, std::string> shell_reveal(const std::filesystem::path& file) {
  if (auto shown = shell_show_file(file); !shown) {
    return std::unexpected(recording() ? shown.error().detail : std::string("the folder could not be shown"));
  }
  return {};
}

}  // namespace velkrin::platform
