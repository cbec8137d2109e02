// The module's class factory, activator and library exports.
#include <mfapi.h>
#include <mferror.h>
#include <windows.h>

#include <expected>
#include <string>

#include "camera-module/source/module_registration.h"
#include "camera-module/com/com_objects.h"
#include "platform/win32/text.h"

namespace velkrin::platform::win32::camera_com {

namespace {
// Set by DllMain on process attach and read by module_path. With a null handle GetModuleFileNameW
// would name the process's executable instead of this module, so the attach has to come first.
HMODULE g_module = nullptr;
}  // namespace

// ---- ComActivator

ComActivator::ComActivator(std::shared_ptr<cm::Activator> activator)
    : AttributesOver(std::shared_ptr<media::Attributes>(activator, &activator->attributes())),
      activator_(std::move(activator)) {}

ComActivator::~ComActivator() {
  std::lock_guard lock(mutex_);
  forget_source_locked();
}

// Callers already hold mutex_, so no lock is taken here. Clearing the pointer makes a second call
// do nothing.
void ComActivator::forget_source_locked() {
  if (source_) source_->Release();
  source_ = nullptr;
}

ULONG ComActivator::Release() {
  // The count is kept in n because refs_ is gone once the object is deleted.
  const ULONG n = refs_.drop();
  if (n == 0) delete this;
  return n;
}

HRESULT ComActivator::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // The module decides which interfaces exist. Each accepted one gets the IMFActivate pointer,
  // which also serves as IMFAttributes and IUnknown because IMFActivate derives from both.
  if (HRESULT r = activator_->query_interface(interface_of(iid)); FAILED(r)) return r;
  *object = static_cast<IMFActivate*>(this);
  AddRef();
  return S_OK;
}

HRESULT ComActivator::ActivateObject(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  std::lock_guard lock(mutex_);
  std::shared_ptr<cm::MediaSource> source;
  if (HRESULT r = activator_->activate_object(interface_of(iid), &source); FAILED(r)) return r;
  // One COM object per module source: a second activation hands out the same.
  if (!source_ || source_->module_source() != source) {
    forget_source_locked();
    source_ = new ComSource(std::move(source));
  }
  // QueryInterface adds the caller's reference. source_ keeps the activator's own, even when the
  // requested interface is refused, so a later activation can reuse the object.
  return source_->QueryInterface(iid, object);
}

HRESULT ComActivator::ShutdownObject() {
  std::lock_guard lock(mutex_);
  // Through the COM source, so that its event queues wake their waiters too.
  if (source_) source_->Shutdown();
  // Clients may still hold references of their own, so this drops only the activator's share
  // before the module's activator is shut down.
  forget_source_locked();
  return activator_->shutdown_object();
}

HRESULT ComActivator::DetachObject() {
  std::lock_guard lock(mutex_);
  // Unlike ShutdownObject, this lets go of the COM source without calling its Shutdown.
  forget_source_locked();
  return activator_->detach_object();
}

// ---- ComFactory

HRESULT ComFactory::QueryInterface(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  if (HRESULT r = cm::factory::query_interface(interface_of(iid)); FAILED(r)) {
    *object = nullptr;
    return r;
  }
  *object = static_cast<IClassFactory*>(this);
  // No reference is added here: the factory is the static object inside class_factory, not one
  // made on the heap for each caller.
  return S_OK;
}

HRESULT ComFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
  std::shared_ptr<cm::Activator> activator;
  // Events and samples are stamped with the system's media clock, the one
  // the camera service reads; the stream's samples come from the system's
  // allocator when the camera service hands none over.
  cm::MediaSource::Options options;
  options.stream.clock = [] { return static_cast<std::int64_t>(MFGetSystemTime()); };
  options.stream.create_allocator = create_system_allocator;
  // The module judges aggregation and the interface asked for. A null object reaches it as a null
  // activator pointer, and must be refused there because *object is written below unchecked.
  const HRESULT r = cm::factory::create_instance(outer != nullptr, interface_of(iid), object ? &activator : nullptr,
                                                 std::move(options));
  if (object) *object = nullptr;
  if (FAILED(r)) return r;
  // The reference the new activator starts with passes to the caller, so there is no AddRef. A
  // failed allocation gives null here instead of an exception crossing the COM boundary.
  auto* made = new (std::nothrow) ComActivator(std::move(activator));
  if (!made) return E_OUTOFMEMORY;
  *object = static_cast<IMFActivate*>(made);
  return S_OK;
}

HRESULT ComFactory::LockServer(BOOL lock) { return cm::factory::lock_server(lock != FALSE); }

ComFactory& class_factory() {
  static ComFactory factory;
  return factory;
}

namespace {

// The module file's whole path; a path longer than the buffer is a failure,
// never a cut one.
std::expected<std::string, media::Hresult> module_path() {
  std::wstring buffer(32768, L'\0');
  const DWORD n = GetModuleFileNameW(g_module, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (n == 0) return std::unexpected(media::hresult_from_win32(GetLastError()));
  // On truncation the call returns the buffer size itself: 32768 means the path was cut, while 40
  // means a whole path of 40 characters.
  if (n >= buffer.size()) return std::unexpected(media::hresult_from_win32(ERROR_INSUFFICIENT_BUFFER));
  buffer.resize(n);
  return to_utf8(buffer);
}

}  // namespace

}  // namespace velkrin::platform::win32::camera_com

namespace com = velkrin::platform::win32::camera_com;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    com::g_module = instance;
    DisableThreadLibraryCalls(instance);
  }
  return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object) {
  bool offered = false;
  const HRESULT r = velkrin::camera_module::dll_get_class_object(com::from_guid(clsid), com::interface_of(iid),
                                                                 object ? &offered : nullptr);
  if (object && r != CLASS_E_CLASSNOTAVAILABLE) {
    *object = offered ? static_cast<IClassFactory*>(&com::class_factory()) : nullptr;
  }
  return r;
}

// A failure to find the path is not dropped here: the expected value goes on whole, with either
// the path or the error code.
STDAPI DllRegisterServer() { return velkrin::camera_module::dll_register_server(com::module_path()); }

STDAPI DllUnregisterServer() { return velkrin::camera_module::dll_unregister_server(); }
