// The stand-in desktop: a window table set by tests, else the one in the
// VELKRIN_TEST_DESKTOP file, else no windows.
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/desktop.h"
#include "platform/testing/desktop_table.h"

namespace velkrin::platform {

namespace {

// Holds the table a test has set, for the whole process. While table is empty the file is read
// afresh at every query, so a change to the file shows at the next call.
struct Registry {
  std::mutex mutex;
  std::optional<testing::DesktopTable> table;  // guarded by mutex
};

Registry& registry() {
  static Registry r;
  return r;
}

// An unset or empty variable, a file that can't be opened and text that isn't a JSON object all
// end as nullopt, which callers treat as no windows. Parsing with exceptions off turns bad text
// into a discarded value, and is_object is false for that.
std::optional<testing::DesktopTable> table_from_file() {
  const char* path = std::getenv("VELKRIN_TEST_DESKTOP");
  if (path == nullptr || *path == '\0') return std::nullopt;
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  const auto root = nlohmann::json::parse(text.str(), nullptr, false);
  if (!root.is_object()) return std::nullopt;
  testing::DesktopTable table;
  table.foreground = root.value("foreground", WindowHandle{0});
  table.refuse_focus = root.value("refuse_focus", false);
  table.steal_focus = root.value("steal_focus", false);
  if (const auto it = root.find("windows"); it != root.end() && it->is_array()) {
    for (const auto& w : *it) {
      // value() throws on anything but an object, so such entries are passed over.
      if (!w.is_object()) continue;
      testing::DesktopWindow win;
      win.handle = w.value("handle", WindowHandle{0});
      win.pid = w.value("pid", std::uint32_t{0});
      win.exe = w.value("exe", std::string());
      win.class_name = w.value("class", std::string());
      win.title = w.value("title", std::string());
      win.minimized = w.value("minimized", false);
      table.windows.push_back(std::move(win));
    }
  }
  return table;
}

// The current table, under the registry lock.
std::optional<testing::DesktopTable> current_locked() {
  if (registry().table) return registry().table;
  return table_from_file();
}

// The pointer leads into t and lasts only as long as that table. Handle 0 stands for no window, so
// an entry without a handle, which defaults to 0, is never found.
const testing::DesktopWindow* find(const testing::DesktopTable& t, WindowHandle h) {
  if (h == 0) return nullptr;
  for (const auto& w : t.windows) {
    if (w.handle == h) return &w;
  }
  return nullptr;
}

}  // namespace

WindowHandle foreground_window() {
  std::lock_guard lock(registry().mutex);
  const auto t = current_locked();
  return t ? t->foreground : 0;
}

std::optional<WindowFacts> window_facts(WindowHandle window) {
  std::lock_guard lock(registry().mutex);
  const auto t = current_locked();
  if (!t) return std::nullopt;
  const auto* w = find(*t, window);
  if (w == nullptr) return std::nullopt;
  return WindowFacts{w->pid, w->exe, w->class_name, w->title};
}

bool is_window(WindowHandle window) {
  std::lock_guard lock(registry().mutex);
  const auto t = current_locked();
  return t && find(*t, window) != nullptr;
}

void restore_if_minimized(WindowHandle window) {
  std::lock_guard lock(registry().mutex);
  if (!registry().table) return;  // a file table is the test's to change
  for (auto& w : registry().table->windows) {
    if (w.handle == window) w.minimized = false;
  }
}

bool bring_to_front(WindowHandle window) {
  std::lock_guard lock(registry().mutex);
  auto t = current_locked();
  if (!t || find(*t, window) == nullptr || t->refuse_focus) return false;
  // t is a copy, so the change goes to the registry. With steal_focus, bringing window 7 forward
  // still returns true, but foreground_window() then gives 0.
  if (registry().table) registry().table->foreground = t->steal_focus ? 0 : window;
  // A file table cannot be written back; the switch is taken as done.
  return true;
}

namespace testing {

// nullopt hands the queries back to the file table.
void set_desktop(std::optional<DesktopTable> table) {
  std::lock_guard lock(registry().mutex);
  registry().table = std::move(table);
}

// Gives only the table set by a test, with the foreground and minimized changes made to it since;
// a file table is never returned.
std::optional<DesktopTable> desktop() {
  std::lock_guard lock(registry().mutex);
  return registry().table;
}

}  // namespace testing

}  // namespace velkrin::platform
