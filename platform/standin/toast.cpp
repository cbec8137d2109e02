/*
 * Keeps toasts in a process-wide list instead of displaying them, so that tests can read them
 * back, click them or make showing fail. One mutex guards both the list and the failure text.
 */
#include <mutex>

#include "platform/standin/toast_record.h"
#include "platform/toast.h"

namespace velkrin::platform {

namespace {

struct Shown {
  standin::RecordedToast toast;
  ToastActivated handler;
};

struct Record {
  std::mutex mu;
  std::vector<Shown> shown;
  std::string failure;
};

Record& record() {
  static auto* r = new Record;  // never destroyed: toasts may be shown while the process exits
  return *r;
}

}  // namespace

std::expected<void, std::string> show_xml_toast(std::string_view app_id, std::string_view xml, std::string_view tag,
                                                ToastActivated on_activated) {
  Record& r = record();
  std::lock_guard lock(r.mu);
  // Checked before recording, so a refused toast is not listed and can't be clicked.
  if (!r.failure.empty()) return std::unexpected(r.failure);
  r.shown.push_back({{std::string(app_id), std::string(xml), std::string(tag)}, std::move(on_activated)});
  return {};
}

void prepare_toasts(std::string_view) {}

namespace standin {

std::vector<RecordedToast> recorded_toasts() {
  Record& r = record();
  std::lock_guard lock(r.mu);
  std::vector<RecordedToast> out;
  for (const auto& s : r.shown) out.push_back(s.toast);
  return out;
}

void clear_recorded_toasts() {
  Record& r = record();
  std::lock_guard lock(r.mu);
  // Only the list is emptied; a scripted failure stays in force.
  r.shown.clear();
}

void script_toast_failure(std::string text) {
  Record& r = record();
  std::lock_guard lock(r.mu);
  r.failure = std::move(text);
}

bool activate_toast(std::size_t index, const std::string& arguments) {
  ToastActivated handler;
  {
    Record& r = record();
    std::lock_guard lock(r.mu);
    if (index >= r.shown.size()) return false;
    // The handler is copied so that it can run after the lock is released. It may then show or
    // clear toasts itself, which would deadlock under this non-recursive mutex.
    handler = r.shown[index].handler;
  }
  if (handler) handler(arguments);
  return true;
}

}  // namespace standin
}  // namespace velkrin::platform
