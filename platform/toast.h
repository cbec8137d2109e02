#pragma once
// System toasts described by an XML document (text lines, attribution,
// buttons, scenario), shown under an application identifier with a tag.
// When the user clicks the toast or one of its buttons, the handler gets the
// activation arguments of what was clicked, on a thread the system picks.
//
// Windows: the Windows Runtime's toast notifications (platform/win32/
// toast.cpp); where they are unavailable showing fails and callers fall back
// to the window shell's plain toast. The Linux stand-in shows nothing: it
// records each toast (platform/standin/toast_record.h) and lets a test click
// it.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace velkrin::platform {

using ToastActivated = std::function<void(std::string arguments)>;

// Any thread. Failure: a text for the log.
std::expected<void, std::string> show_xml_toast(std::string_view app_id, std::string_view xml, std::string_view tag,
                                                ToastActivated on_activated);

// Registers the program to show toasts under app_id (Windows: the
// Start-menu shortcut carrying it, created when missing, which a program
// outside an app package needs). Failures are ignored: toasts then fail and
// fall back. Any thread; nothing on Linux.
void prepare_toasts(std::string_view app_id);

}  // namespace velkrin::platform
