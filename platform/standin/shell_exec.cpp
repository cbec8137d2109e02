// The shell on Linux starts nothing: every call is recorded, and the answer
// is the one a PC without a registered application gives, unless scripted.
#include <filesystem>
#include <mutex>

#include "platform/shell_exec.h"
#include "platform/standin/shell_exec_record.h"

namespace velkrin::platform {

namespace {

struct Recorder {
  std::mutex mutex;
  std::vector<standin::ShellCall> calls;     // guarded by mutex
  bool succeed = false;                      // guarded by mutex
  std::optional<std::string> application;   // guarded by mutex
  standin::EditOpenScript edit_open;         // guarded by mutex
};

Recorder& recorder() {
  static Recorder r;
  return r;
}

bool record(std::string op, std::string target) {
  auto& r = recorder();
  std::lock_guard lock(r.mutex);
  r.calls.push_back({std::move(op), std::move(target)});
  return r.succeed;
}

constexpr std::string_view kNoApp = "no application is set up to open this";

}  // namespace

namespace standin {

std::vector<ShellCall> shell_calls() {
  std::lock_guard lock(recorder().mutex);
  return recorder().calls;
}

void clear_shell_calls() {
  std::lock_guard lock(recorder().mutex);
  recorder().calls.clear();
}

void script_shell(bool succeed, std::optional<std::string> application) {
  std::lock_guard lock(recorder().mutex);
  recorder().succeed = succeed;
  recorder().application = std::move(application);
}

void script_edit_open(EditOpenScript script) {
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

std::expected<void, std::string> shell_open_file(const std::filesystem::path& file) {
  if (!record("open", file.string())) return std::unexpected(std::string(kNoApp));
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

std::expected<void, std::string> shell_reveal(const std::filesystem::path& file) {
  if (!record("reveal", file.string())) return std::unexpected(std::string("the folder could not be shown"));
  return {};
}

}  // namespace velkrin::platform
