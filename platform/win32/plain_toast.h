#pragma once
// A toast of a title and a text whose click calls back: what the desktop
// shows in place of a balloon once Windows knows the program as a sender of
// toasts (platform::prepare_toasts). Any thread.
#include <cstdint>
#include <functional>
#include <string_view>

namespace velkrin::platform::win32 {

// False when no toast could be shown (the program is not known to Windows
// as a sender, or the system has no toasts): the caller shows its balloon.
// `clicked` may run on a thread of the system's, also after the caller is
// gone.
bool show_plain_toast(std::string_view title, std::string_view text, std::uint64_t id, std::function<void()> clicked);

// The identifier plain toasts are shown under; prepare_toasts sets it once
// Windows knows it (tests set it themselves).
void use_app_id_for_plain_toasts(std::string_view app_id);

}  // namespace velkrin::platform::win32
