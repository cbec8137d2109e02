#include "platform/browser_window.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/folders.h"
#include "platform/thread_name.h"

extern char** environ;

namespace velkrin::platform {

bool open_app_window(std::string_view url) {
  const char* browser = std::getenv("VELKRIN_BROWSER");
  if (browser == nullptr || *browser == '\0') return false;
  // Without a folder of its own the browser would share the user's profile
  // (and its open windows); no app window then.
  const auto data = data_folder();
  if (!data) return false;
  const auto profile = *data / "app-window";
  std::error_code ec;
  std::filesystem::create_directories(profile, ec);
  std::vector<std::string> args = {browser,
                                   "--app=" + std::string(url),
                                   "--user-data-dir=" + profile.string(),
                                   "--no-first-run",
                                   "--no-default-browser-check"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, browser, nullptr, nullptr, argv.data(), environ) != 0) return false;
  // The browser lives on its own; this thread only collects its exit status.
  std::thread([pid] {
    set_current_thread_name("reap-browser");
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return true;
}

bool is_own_page_window(std::uint64_t) { return false; }

std::uint64_t own_page_window() { return 0; }

bool bring_page_window_forward() { return false; }

}  // namespace velkrin::platform
