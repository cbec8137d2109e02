#pragma once
// Test doubles of the runtime for the adapters' tests under wine, which
// has none of the classes: a runtime whose activation factories the test
// fills, and asynchronous actions and operations that end the way a test
// tells them to (at once, later from another thread, never, with an error).
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

#include "platform/win32/winrt_abi/foundation.h"
#include "platform/win32/winrt_abi/object.h"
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

// How a fake asynchronous call ends.
enum class Ending { at_once, later, never, error, canceled };

// The part shared by actions and operations: IAsyncInfo, the completed
// handler, and the ending.
template <typename Interface, typename Handler>
class FakeAsync : public Interface, public IAsyncInfo {
 public:
  FakeAsync(const GUID& iid, Ending ending, HRESULT error = E_FAIL) : iid_(iid), ending_(ending), error_(error) {}

  std::atomic<bool> cancel_asked{false};

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (iid == kIidUnknown || iid == kIidInspectable || iid == iid_) {
      *out = static_cast<Interface*>(this);
    } else if (iid == kIidAsyncInfo) {
      *out = static_cast<IAsyncInfo*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) {
      if (worker_.joinable()) worker_.detach();
      delete this;
    }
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

  HRESULT STDMETHODCALLTYPE put_Completed(Handler* handler) override {
    if (handler == nullptr) return E_POINTER;
    handler->AddRef();
    Interface* self = this;
    switch (ending_) {
      case Ending::never:
        handler_ = Ref<Handler>(handler);  // held, never called
        return S_OK;
      case Ending::later:
        AddRef();
        worker_ = std::thread([this, handler, self] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          handler->Invoke(self, Completed);
          handler->Release();
          Release();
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
  virtual ~FakeAsync() = default;

 private:
  static AsyncStatus status_of(Ending e) {
    switch (e) {
      case Ending::error: return Error;
      case Ending::canceled: return Canceled;
      case Ending::never: return Started;
      default: return Completed;
    }
  }
  std::atomic<ULONG> refs_{1};
  GUID iid_;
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
