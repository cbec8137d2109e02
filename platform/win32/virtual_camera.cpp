// Windows 11 virtual cameras through mfsensorgroup.dll, resolved at run
// time. mingw-w64 has no declarations for the virtual-camera interface, so
// the few calls made are declared here by their slot in its table.
#include "platform/virtual_camera.h"

#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <optional>

#include "platform/win32/error.h"
#include "platform/win32/text.h"

namespace velkrin::platform {

namespace {

using MfCreateVirtualCameraFn = HRESULT(WINAPI*)(int type, int lifetime, int access, LPCWSTR friendly_name,
                                                 LPCWSTR source_id, const GUID* categories, ULONG category_count,
                                                 void** camera);
using MfStartupFn = HRESULT(WINAPI*)(ULONG version, DWORD flags);
using MfShutdownFn = HRESULT(WINAPI*)();

constexpr int kSoftwareCameraSource = 0;  // MFVirtualCameraType_SoftwareCameraSource
// A session camera goes away with the object that made it, so none stays registered after the
// program.
constexpr int kLifetimeSession = 0;       // MFVirtualCameraLifetime_Session
constexpr int kAccessCurrentUser = 0;     // MFVirtualCameraAccess_CurrentUser
constexpr ULONG kMfVersion = 0x00020070;  // MF_VERSION
constexpr DWORD kMfStartupFull = 0;

// Slots of IMFVirtualCamera: IUnknown (3), IMFAttributes (30), then its own.
constexpr int kSlotRelease = 2;
// The table counts from 0: IUnknown takes 0 to 2 and IMFAttributes 3 to 32, so the camera's own
// methods begin at 33 and Start, the fourth of them, is 36.
constexpr int kSlotStart = 36;
constexpr int kSlotStop = 37;
constexpr int kSlotShutdown = 43;

// Gives the system's message with the code behind it, or the code alone when there is no message.
// An access denial ends in "(0x80070005)"; that text is 10 characters and a terminator, well
// within the 16.
std::string hresult_text(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  std::string message = win32::system_message(static_cast<std::uint32_t>(hr));
  if (message.empty()) return code;
  return message + " (" + code + ")";
}

// A COM object begins with a pointer to its table of functions. The caller must cast the entry to
// the exact signature and pass the object itself as the first argument, since nothing here checks
// either.
void* slot(void* object, int index) { return (*reinterpret_cast<void***>(object))[index]; }

}  // namespace

class MfEntryPoints {
 public:
  MfCreateVirtualCameraFn create_virtual_camera = nullptr;
  MfStartupFn startup = nullptr;
  MfShutdownFn shutdown = nullptr;
};

// Fills all three pointers or returns the text for the first that is missing, so a caller never
// gets a half-filled set. The libraries are not unloaded, which keeps the pointers valid after
// this returns.
std::expected<std::shared_ptr<const MfEntryPoints>, std::string> resolve_mf_entry_points() {
  auto entry = std::make_shared<MfEntryPoints>();
  const auto load = [](const wchar_t* library, const char* library_name, const char* function,
                       void** out) -> std::optional<std::string> {
    // Looks in the system folder only, so a library of the same name next to the program or on the
    // PATH is not picked up.
    HMODULE module = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module) return std::string(library_name) + " is not on this PC";
    *out = reinterpret_cast<void*>(GetProcAddress(module, function));
    // Finding the library is not enough: Windows 10 has mfsensorgroup.dll too, but without the
    // virtual-camera function.
    if (!*out) return std::string(library_name) + " has no " + function;
    return std::nullopt;
  };
  // Shared by the three loads, so each result has to be stored before the next load overwrites it.
  void* p = nullptr;
  if (auto detail = load(L"mfsensorgroup.dll", "mfsensorgroup.dll", "MFCreateVirtualCamera", &p))
    return std::unexpected("Virtual cameras need Windows 11 (" + *detail + ").");
  entry->create_virtual_camera = reinterpret_cast<MfCreateVirtualCameraFn>(p);
  if (auto detail = load(L"mfplat.dll", "mfplat.dll", "MFStartup", &p))
    return std::unexpected("Media Foundation is missing (" + *detail +
                           "); on Windows N editions install the Media Feature Pack.");
  entry->startup = reinterpret_cast<MfStartupFn>(p);
  if (auto detail = load(L"mfplat.dll", "mfplat.dll", "MFShutdown", &p)) return std::unexpected(*detail);
  entry->shutdown = reinterpret_cast<MfShutdownFn>(p);
  return std::shared_ptr<const MfEntryPoints>(std::move(entry));
}

namespace {

// Owns a started camera together with one Media Foundation startup and one COM initialisation, all
// made by start_software_camera.
class Win32VirtualCamera final : public RunningVirtualCamera {
 public:
  Win32VirtualCamera(MfShutdownFn shutdown, void* camera) : shutdown_(shutdown), camera_(camera) {}
  // Undoes the start in reverse: the camera is stopped, shut down and released while Media
  // Foundation still runs, and COM goes last. COM counts its initialisations per thread, so the
  // object has to be destroyed on the thread that started the camera.
  ~Win32VirtualCamera() override {
    reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*)>(slot(camera_, kSlotStop))(camera_);
    reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*)>(slot(camera_, kSlotShutdown))(camera_);
    reinterpret_cast<ULONG(STDMETHODCALLTYPE*)(void*)>(slot(camera_, kSlotRelease))(camera_);
    shutdown_();
    CoUninitialize();
  }

 private:
  // A copy of the pointer, so the camera does not depend on the MfEntryPoints object staying
  // alive.
  MfShutdownFn shutdown_;
  void* camera_;
};

}  // namespace

// Each step that succeeds must be undone if a later one fails; once the camera runs, that duty
// passes to the returned object.
std::expected<std::unique_ptr<RunningVirtualCamera>, std::string> start_software_camera(
    const MfEntryPoints& entry, std::string_view friendly_name, std::string_view class_id) {
  // S_FALSE, for a thread that already has COM in this mode, counts as success and still needs its
  // CoUninitialize. A thread set up as single-threaded gets an error here, and then there is
  // nothing to undo.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (FAILED(hr)) return std::unexpected("CoInitializeEx: " + hresult_text(hr));
  hr = entry.startup(kMfVersion, kMfStartupFull);
  if (FAILED(hr)) {
    CoUninitialize();
    return std::unexpected("MFStartup: " + hresult_text(hr));
  }
  // For failures after MFStartup has succeeded; the startup failure above undoes COM alone.
  const auto fail = [&](std::string text) {
    entry.shutdown();
    CoUninitialize();
    return std::unexpected(std::move(text));
  };
  const std::wstring name = win32::to_utf16(friendly_name);
  const std::wstring id = win32::to_utf16(class_id);
  void* camera = nullptr;
  hr = entry.create_virtual_camera(kSoftwareCameraSource, kLifetimeSession, kAccessCurrentUser, name.c_str(),
                                   id.c_str(), nullptr, 0, &camera);
  if (FAILED(hr)) return fail("MFCreateVirtualCamera: " + hresult_text(hr));
  // The slot calls below read through this pointer, so a success code without an object must end
  // here.
  if (!camera) return fail("MFCreateVirtualCamera returned no camera");
  // With no callback given, Start finishes before it returns, and its result tells whether the
  // camera runs.
  hr = reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*, void*)>(slot(camera, kSlotStart))(camera, nullptr);
  if (FAILED(hr)) {
    // No Win32VirtualCamera exists yet to do this. Stop is left out because the camera never
    // started, and the release has to come before fail() shuts Media Foundation down.
    reinterpret_cast<HRESULT(STDMETHODCALLTYPE*)(void*)>(slot(camera, kSlotShutdown))(camera);
    reinterpret_cast<ULONG(STDMETHODCALLTYPE*)(void*)>(slot(camera, kSlotRelease))(camera);
    return fail("IMFVirtualCamera::Start: " + hresult_text(hr) + " (camera access off in Settings \u203a Privacy?)");
  }
  return std::unique_ptr<RunningVirtualCamera>(std::make_unique<Win32VirtualCamera>(entry.shutdown, camera));
}

}  // namespace velkrin::platform
