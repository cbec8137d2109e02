// combase.dll and shcore.dll looked up once, at the first call: Windows 10
// has both; a system without them answers "unsupported" through every call.
#include "platform/win32/winrt_abi/runtime.h"

#include <activation.h>
#include <objbase.h>
#include <winstring.h>

#include <atomic>
#include <cstdio>

#include "platform/win32/error.h"
#include "platform/win32/text.h"
#include "platform/win32/winrt_abi/foundation.h"

namespace velkrin::platform::win32::winrt {

namespace {

// A null pointer means the DLL or the export is absent, so every use has to test the pointer
// before calling through it.
struct Entries {
  HRESULT(WINAPI* get_activation_factory)(HSTRING, REFIID, void**) = nullptr;
  HRESULT(WINAPI* create_string)(LPCWSTR, UINT32, HSTRING*) = nullptr;
  HRESULT(WINAPI* delete_string)(HSTRING) = nullptr;
  PCWSTR(WINAPI* string_buffer)(HSTRING, UINT32*) = nullptr;
  HRESULT(WINAPI* stream_on_file)(PCWSTR, DWORD, REFIID, void**) = nullptr;
  HRESULT(WINAPI* stream_over)(IStream*, int, REFIID, void**) = nullptr;
  HRESULT(WINAPI* increment_mta_usage)(void**) = nullptr;
};

// F is deduced from the field, so the field's declared type must match the export's real
// signature; nothing checks it. With no module, out keeps its null.
template <typename F>
void find(HMODULE module, const char* name, F& out) {
  if (module != nullptr) out = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

const Entries& entries() {
  // The language runs this initializer once even when several threads arrive together; the others
  // wait. The modules are never freed, which keeps the stored pointers valid.
  static const Entries e = [] {
    Entries r;
    const HMODULE combase = LoadLibraryExW(L"combase.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    find(combase, "RoGetActivationFactory", r.get_activation_factory);
    find(combase, "WindowsCreateString", r.create_string);
    find(combase, "WindowsDeleteString", r.delete_string);
    find(combase, "WindowsGetStringRawBuffer", r.string_buffer);
    find(combase, "CoIncrementMTAUsage", r.increment_mta_usage);
    const HMODULE shcore = LoadLibraryExW(L"shcore.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    find(shcore, "CreateRandomAccessStreamOnFile", r.stream_on_file);
    find(shcore, "CreateRandomAccessStreamOverStream", r.stream_over);
    return r;
  }();
  return e;
}

// Windows.Storage.Streams.IRandomAccessStream.
constexpr GUID kIidRandomAccessStream{0x905a0fe1, 0xbc53, 0x11df, {0x8c, 0x49, 0x00, 0x1e, 0x4f, 0xc6, 0x86, 0xda}};
constexpr DWORD kFileAccessRead = 0;  // Windows.Storage.FileAccessMode.Read
constexpr int kStreamOverDefault = 0;  // BSOS_DEFAULT

class SystemRuntime final : public Runtime {
 public:
  HRESULT activation_factory(std::wstring_view class_name, REFIID iid, void** factory) override {
    *factory = nullptr;
    // The same code as for an unregistered class, so is_unsupported treats a missing runtime and a
    // missing class alike.
    if (entries().get_activation_factory == nullptr) return REGDB_E_CLASSNOTREG;
    HString name;
    if (const HRESULT hr = HString::make(class_name, name); FAILED(hr)) return hr;
    return entries().get_activation_factory(name.get(), iid, factory);
  }
  HRESULT stream_on_file(const std::wstring& path, IUnknown** stream) override {
    *stream = nullptr;
    if (entries().stream_on_file == nullptr) return E_NOTIMPL;
    return entries().stream_on_file(path.c_str(), kFileAccessRead, kIidRandomAccessStream,
                                    reinterpret_cast<void**>(stream));
  }
  HRESULT stream_over(IStream* stream, IUnknown** random_access_stream) override {
    *random_access_stream = nullptr;
    if (entries().stream_over == nullptr) return E_NOTIMPL;
    return entries().stream_over(stream, kStreamOverDefault, kIidRandomAccessStream,
                                 reinterpret_cast<void**>(random_access_stream));
  }
};

SystemRuntime& system_runtime() {
  static auto* r = new SystemRuntime;  // never destroyed: calls may run while the process exits
  return *r;
}

// Not owned, and read afresh at each runtime() call: the fake must outlive its ScopedRuntime and
// any reference already obtained from runtime().
std::atomic<Runtime*> handed_in{nullptr};

}  // namespace

Runtime& runtime() {
  if (Runtime* r = handed_in.load()) return *r;
  return system_runtime();
}

ScopedRuntime::ScopedRuntime(Runtime& fake) { handed_in.store(&fake); }
// Stores null rather than the previous runtime, so after a nested scope ends even a surviving
// outer one no longer has effect.
ScopedRuntime::~ScopedRuntime() { handed_in.store(nullptr); }

HRESULT activate_instance(std::wstring_view class_name, IInspectable** instance) {
  *instance = nullptr;
  Ref<IActivationFactory> factory;
  const HRESULT hr = runtime().activation_factory(class_name, kIidActivationFactory, factory.put_void());
  if (FAILED(hr)) return hr;
  // A factory may report success and still leave the pointer null; this check keeps the next line
  // from calling through it.
  if (!factory) return E_POINTER;
  return factory->ActivateInstance(instance);
}

// For example, a missing shcore export gives E_NOTIMPL from stream_over and true here, while
// E_FAIL gives false and remains a real error.
bool is_unsupported(HRESULT hr) {
  return hr == REGDB_E_CLASSNOTREG || hr == E_NOTIMPL || hr == CLASS_E_CLASSNOTAVAILABLE ||
         hr == HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
}

std::string hresult_text(HRESULT hr) {
  char code[16];
  // Needs 11 of the 16 characters: "0x", eight digits and the terminator. The unsigned cast makes
  // E_FAIL print as 0x80004005.
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  std::string message = system_message(static_cast<std::uint32_t>(hr));
  if (message.empty()) return code;
  return message + " (" + code + ")";
}

HString::~HString() { *put() = nullptr; }

HString& HString::operator=(HString&& other) noexcept {
  // put() frees the string held so far and returns the emptied slot, into which the other's handle
  // moves; the other is left null, so each string is freed once.
  if (this != &other) *put() = std::exchange(other.h_, nullptr);
  return *this;
}

HSTRING* HString::put() {
  if (h_ != nullptr && entries().delete_string != nullptr) entries().delete_string(h_);
  h_ = nullptr;
  return &h_;
}

HRESULT HString::make(std::wstring_view text, HString& out) {
  if (entries().create_string == nullptr) return E_NOTIMPL;
  // The length is passed explicitly, so the view needs no terminator. The system copies the
  // characters, and empty text succeeds with a null HSTRING, so null alone is no sign of failure.
  return entries().create_string(text.data(), static_cast<UINT32>(text.size()), out.put());
}

// The converted text lives until the end of this full expression, long enough for the system to
// copy it.
HRESULT HString::make(std::string_view utf8, HString& out) { return make(std::wstring_view(to_utf16(utf8)), out); }

std::string utf8_of(HSTRING text) {
  if (text == nullptr || entries().string_buffer == nullptr) return {};
  UINT32 length = 0;
  // The buffer belongs to the HSTRING and is not freed here. Using the returned length keeps any
  // embedded null characters.
  const PCWSTR buffer = entries().string_buffer(text, &length);
  if (buffer == nullptr) return {};
  return to_utf8(std::wstring_view(buffer, length));
}

void keep_multithreaded_apartment() {
  // The outcome is kept either way: a failed first attempt is not repeated by later calls.
  static const bool kept = [] {
    void* cookie = nullptr;  // never given back: the apartment lives as long as the process
    return entries().increment_mta_usage != nullptr && SUCCEEDED(entries().increment_mta_usage(&cookie));
  }();
  (void)kept;
}

// S_FALSE, for a thread already in this apartment type, counts as success and also needs its
// CoUninitialize. RPC_E_CHANGED_MODE, from a single-threaded apartment, is a failure and must not
// be balanced. COM counts per thread, so the object must be destroyed on the thread that created
// it.
Apartment::Apartment() { uninitialize_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)); }
Apartment::~Apartment() {
  if (uninitialize_) CoUninitialize();
}

}  // namespace velkrin::platform::win32::winrt
