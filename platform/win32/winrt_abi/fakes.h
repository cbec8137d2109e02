#pragma once
// Test doubles of the runtime for the adapters' tests under wine, which
// has none of the classes: a runtime whose activation factories the test
// fills, the one shape every fake runtime object takes (FakeObject), and
// asynchronous actions and operations that end the way a test tells them
// to (at once, later from another thread, never, with an error).
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/win32/winrt_abi/foundation.h"
#include "platform/win32/winrt_abi/runtime.h"

namespace velkrin::platform::win32::winrt::testing {

// Activation factories by class name; stream_over hands out what the test
// set (by default: not implemented).
class FakeRuntime final : public Runtime {
 public:
  void add(std::wstring class_name, IUnknown* factory) {
    std::lock_guard lock(mu_);
    factory->AddRef();
    factories_[std::move(class_name)] = Ref<IUnknown>(factory);
  }
  std::function<HRESULT(IStream*, IUnknown**)> over;

  HRESULT activation_factory(std::wstring_view class_name, REFIID iid, void** factory) override {
    *factory = nullptr;
    std::lock_guard lock(mu_);
    const auto it = factories_.find(std::wstring(class_name));
    if (it == factories_.end()) return REGDB_E_CLASSNOTREG;
    return it->second->QueryInterface(iid, factory);
  }
  HRESULT stream_on_file(const std::wstring&, IUnknown** stream) override {
    *stream = nullptr;
    return E_NOTIMPL;
  }
  HRESULT stream_over(IStream* stream, IUnknown** out) override {
    *out = nullptr;
    return over ? over(stream, out) : E_NOTIMPL;
  }

 private:
  std::mutex mu_;
  std::map<std::wstring, Ref<IUnknown>> factories_;
};

// A fake implementing one or more runtime interfaces: reference counted,
// deleted at the last release, IInspectable's methods answered plainly.
// Each interface answers to the IID given for it, in the same order;
// IUnknown and IInspectable answer with the first. Created with one
// reference.
template <typename Interface>
using IidOf = const GUID&;

template <typename... Interfaces>
class FakeObject : public Interfaces... {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    for (const auto& [known, self] : answers_) {
      if (known == iid) {
        *out = self;
        AddRef();
        return S_OK;
      }
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) override {
    *count = 0;
    *iids = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) override {
    *name = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel* level) override {
    *level = BaseTrust;
    return S_OK;
  }

 protected:
  explicit FakeObject(IidOf<Interfaces>... iids) { (answer(iids, static_cast<Interfaces*>(this)), ...); }
  virtual ~FakeObject() = default;

 private:
  template <typename I>
  void answer(const GUID& iid, I* self) {
    if (answers_.empty()) {
      answers_.emplace_back(kIidUnknown, static_cast<IUnknown*>(self));
      answers_.emplace_back(kIidInspectable, self);
    }
    answers_.emplace_back(iid, self);
  }
  std::atomic<ULONG> refs_{1};
  std::vector<std::pair<GUID, void*>> answers_;
};

// "7905F431-B5CE-4E99-A40F-4B1E122D00D0": a GUID as UUIDs are written.
inline std::string guid_text(const GUID& g) {
  char s[40];
  std::snprintf(s, sizeof s, "%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", static_cast<unsigned long>(g.Data1),
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return s;
}

// How a fake asynchronous call ends.
enum class Ending { at_once, later, never, error, canceled };

// The part shared by actions and operations: IAsyncInfo, the completed
// handler, and the ending.
template <typename Interface, typename Handler>
class FakeAsync : public FakeObject<Interface, IAsyncInfo> {
 public:
  FakeAsync(const GUID& iid, Ending ending, HRESULT error = E_FAIL)
      : FakeObject<Interface, IAsyncInfo>(iid, kIidAsyncInfo), ending_(ending), error_(error) {}

  std::atomic<bool> cancel_asked{false};

  HRESULT STDMETHODCALLTYPE put_Completed(Handler* handler) override {
    if (handler == nullptr) return E_POINTER;
    handler->AddRef();
    Interface* self = this;
    switch (ending_) {
      case Ending::never:
        handler_ = Ref<Handler>(handler);  // held, never called
        return S_OK;
      case Ending::later:
        this->AddRef();
        worker_ = std::thread([this, handler, self] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          handler->Invoke(self, Completed);
          handler->Release();
          this->Release();
        });
        return S_OK;
      default:
        handler->Invoke(self, status_of(ending_));
        handler->Release();
        return S_OK;
    }
  }
  HRESULT STDMETHODCALLTYPE get_Completed(Handler** handler) override {
    *handler = nullptr;
    return E_NOTIMPL;
  }

  HRESULT STDMETHODCALLTYPE get_Id(UINT32* id) override {
    *id = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Status(AsyncStatus* status) override {
    *status = status_of(ending_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* code) override {
    *code = ending_ == Ending::error ? error_ : S_OK;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Cancel() override {
    cancel_asked = true;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }

 protected:
  // The last release may come from the worker itself.
  ~FakeAsync() override {
    if (worker_.joinable()) worker_.detach();
  }

 private:
  static AsyncStatus status_of(Ending e) {
    switch (e) {
      case Ending::error: return Error;
      case Ending::canceled: return Canceled;
      case Ending::never: return Started;
      default: return Completed;
    }
  }
  Ending ending_;
  HRESULT error_;
  Ref<Handler> handler_;
  std::thread worker_;
};

class FakeAction final : public FakeAsync<IAsyncAction, IAsyncActionCompletedHandler> {
 public:
  explicit FakeAction(Ending ending, HRESULT error = E_FAIL)
      : FakeAsync<IAsyncAction, IAsyncActionCompletedHandler>(kIidAsyncAction, ending, error) {}
  HRESULT STDMETHODCALLTYPE GetResults() override { return S_OK; }
};

// An operation whose result is an interface pointer (handed out with a
// reference) or a plain value.
template <typename Of>
class FakeOperation final : public FakeAsync<IAsyncOperation<Of>, IAsyncOperationCompletedHandler<Of>> {
 public:
  FakeOperation(typename Of::Result result, Ending ending, HRESULT error = E_FAIL)
      : FakeAsync<IAsyncOperation<Of>, IAsyncOperationCompletedHandler<Of>>(Of::operation, ending, error),
        result_(result) {
    if constexpr (std::is_pointer_v<typename Of::Result>) {
      if (result_) result_->AddRef();
    }
  }
  HRESULT STDMETHODCALLTYPE GetResults(typename Of::Result* out) override {
    *out = result_;
    if constexpr (std::is_pointer_v<typename Of::Result>) {
      if (result_) result_->AddRef();
    }
    return S_OK;
  }

 private:
  ~FakeOperation() override {
    if constexpr (std::is_pointer_v<typename Of::Result>) {
      if (result_) result_->Release();
    }
  }
  typename Of::Result result_;
};

}  // namespace velkrin::platform::win32::winrt::testing
