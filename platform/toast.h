#pragma once
// System toasts described by an XML document (text lines, attribution,
// buttons, scenario), shown under an application identifier with a tag.
// When the user clicks the toast or one of its buttons, the handler gets the
// activation arguments of what was clicked, on a thread the system picks.
//
// The Linux stand-in shows nothing: it records each toast
// (platform/standin/toast_record.h) and lets a test click it. The Windows
// cross build has no Windows Runtime headers, so it fails and callers fall
// back to the window shell's plain toast.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace velkrin::platform {

using ToastActivated = std::function<void(std::string arguments)>;

std::expected<void, std::string> show_xml_toast(std::string_view app_id, std::string_view xml, std::string_view tag,
                                                ToastActivated on_activated);

}  // namespace velkrin::platform
