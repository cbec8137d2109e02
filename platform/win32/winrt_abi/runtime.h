#pragma once
// The door to the Windows Runtime: class activation, HSTRINGs, and the
// shcore functions that turn files and COM streams into the runtime's
// streams. Everything is resolved from combase.dll and shcore.dll at run
// time, so a system without them, or without a class (wine has none of the
// classes we use), answers "unsupported" instead of failing to start.
//
// Tests hand in a Runtime of their own (ScopedRuntime) whose activation
// factories are in-process fakes of the declared interfaces. HSTRINGs
// always come from the system (wine has them).
//
// Every function may run on any thread. The calling thread must have
// entered the multithreaded apartment (Apartment below).
#include <windows.h>
#include <inspectable.h>
#include <objidl.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace velkrin::platform::win32::winrt {

class Runtime {
 public:
  virtual ~Runtime() = default;
  // The activation factory of a runtime class, as the interface iid.
  // REGDB_E_CLASSNOTREG (or another failure) when the system lacks it.
  virtual HRESULT activation_factory(std::wstring_view class_name, REFIID iid, void** factory) = 0;
  // A Windows.Storage.Streams.IRandomAccessStream reading the file.
  virtual HRESULT stream_on_file(const std::wstring& path, IUnknown** stream) = 0;
  // A Windows.Storage.Streams.IRandomAccessStream over a COM stream: what
  // is written to it lands in `stream`.
  virtual HRESULT stream_over(IStream* stream, IUnknown** random_access_stream) = 0;
};

// The runtime in use: the one a test handed in, else the system's.
Runtime& runtime();

// Hands in a runtime for the life of this object (tests). One at a time.
class ScopedRuntime {
 public:
  explicit ScopedRuntime(Runtime& fake);
  ~ScopedRuntime();
  ScopedRuntime(const ScopedRuntime&) = delete;
  ScopedRuntime& operator=(const ScopedRuntime&) = delete;
};

// A new instance of a class through its factory's ActivateInstance.
HRESULT activate_instance(std::wstring_view class_name, IInspectable** instance);

// Failures that mean "this system has no such class or runtime".
bool is_unsupported(HRESULT hr);

// "0x" and eight hex digits, after the system's message when it has one.
std::string hresult_text(HRESULT hr);

// An owned HSTRING.
class HString {
 public:
  HString() = default;
  ~HString();
  HString(HString&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  HString& operator=(HString&& other) noexcept;
  HString(const HString&) = delete;
  HString& operator=(const HString&) = delete;

  // E_NOTIMPL when the system has no HSTRINGs.
  static HRESULT make(std::wstring_view text, HString& out);
  static HRESULT make(std::string_view utf8, HString& out);
  HSTRING get() const { return h_; }
  // Where a call hands one out; the previous one is freed first.
  HSTRING* put();
  // Hands the string on to whoever frees it next.
  HSTRING release() { return std::exchange(h_, nullptr); }

 private:
  HSTRING h_ = nullptr;
};

// The text of an HSTRING we do not own, as UTF-8 (empty for null).
std::string utf8_of(HSTRING text);

// The calling thread in the multithreaded apartment while this lives.
// A thread already in a single-threaded apartment stays there; calls still
// work because our handlers are agile.
class Apartment {
 public:
  Apartment();
  ~Apartment();
  Apartment(const Apartment&) = delete;
  Apartment& operator=(const Apartment&) = delete;

 private:
  bool uninitialize_ = false;
};

// Keeps the process's multithreaded apartment up for good, so that threads
// that never entered COM (and the system's event threads) can use runtime
// objects. Once per process; later calls do nothing.
void keep_multithreaded_apartment();

// An owned interface pointer.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}  // takes the reference
  Ref(const Ref& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Where a call hands one out; the previous one is released first.
  T** put() {
    *this = Ref();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  // QueryInterface into `out`.
  template <typename U>
  HRESULT as(REFIID iid, Ref<U>& out) const {
    if (!p_) return E_POINTER;
    return p_->QueryInterface(iid, out.put_void());
  }

 private:
  T* p_ = nullptr;
};

}  // namespace velkrin::platform::win32::winrt
