#pragma once
// The system's virtual cameras (Windows 11): a software camera whose media
// source is a registered COM class, kept while its owner holds it.
//
// The entry points live in libraries only Windows 11 has, so they are
// resolved at run time. Where they do not resolve (every system before
// Windows 11, and Linux) resolve_mf_entry_points fails with the text the
// user sees, and nothing else here is reachable.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace velkrin::platform {

// The resolved entry points (MFCreateVirtualCamera, MFStartup, MFShutdown);
// their libraries stay loaded. Opaque.
class MfEntryPoints;

// Resolves the three entry points, in order; the first failure ends it:
//   "Virtual cameras need Windows 11 (<detail>)."
//   "Media Foundation is missing (<detail>); on Windows N editions install the Media Feature Pack."
//   "<detail>"
// where detail is "<library> is not on this PC" or "<library> has no <function>".
// Any thread.
std::expected<std::shared_ptr<const MfEntryPoints>, std::string> resolve_mf_entry_points();

// A started software camera on the thread that made it. Destroying it stops,
// shuts down and releases the camera, then shuts the media framework and COM
// down for that thread: destroy it on the thread that started it.
class RunningVirtualCamera {
 public:
  virtual ~RunningVirtualCamera() = default;
};

// On the calling thread: COM (multithreaded), MFStartup, then a session
// software camera for the current user named `friendly_name` over the class
// `class_id` ("{…}"), started. Failures are texts as the user sees them:
//   "CoInitializeEx: <system text>", "MFStartup: <system text>",
//   "MFCreateVirtualCamera: <system text>",
//   "MFCreateVirtualCamera returned no camera",
//   "IMFVirtualCamera::Start: <system text> (camera access off in Settings › Privacy?)"
// Everything set up before a failure is undone before it returns.
std::expected<std::unique_ptr<RunningVirtualCamera>, std::string> start_software_camera(
    const MfEntryPoints& entry_points, std::string_view friendly_name, std::string_view class_id);

}  // namespace velkrin::platform
