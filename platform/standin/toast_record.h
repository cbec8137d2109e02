#pragma once
// The toasts the stand-in was asked to show, for tests on Linux.
// Process-wide; any thread.
#include <cstddef>
#include <string>
#include <vector>

namespace velkrin::platform::standin {

struct RecordedToast {
  std::string app_id;
  std::string xml;
  std::string tag;
};

std::vector<RecordedToast> recorded_toasts();
void clear_recorded_toasts();
// From now on show_xml_toast fails with this text (empty: succeeds again).
void script_toast_failure(std::string text);
// Clicks the index-th recorded toast with these activation arguments; false
// when there is no such toast. The handler runs on the calling thread.
bool activate_toast(std::size_t index, const std::string& arguments);

}  // namespace velkrin::platform::standin
