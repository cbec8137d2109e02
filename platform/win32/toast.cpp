// XML toasts need the Windows Runtime's notification classes, whose headers
// mingw-w64 does not ship; callers show the window shell's plain toast.
#include "platform/toast.h"

namespace velkrin::platform {

std::expected<void, std::string> show_xml_toast(std::string_view, std::string_view, std::string_view, ToastActivated) {
  return std::unexpected(std::string("toasts with buttons are not available in this build"));
}

}  // namespace velkrin::platform
