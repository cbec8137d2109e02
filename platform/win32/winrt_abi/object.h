#pragma once
// Our own implementations of runtime interfaces (completed handlers, event
// handlers): reference counted, deleted at the last release, agile (any
// thread may call them directly). The tests' fakes are in fakes.h.
#include <windows.h>
#include <inspectable.h>

#include <atomic>
#include <initializer_list>
#include <type_traits>
#include <vector>

#include "platform/win32/winrt_abi/foundation.h"

namespace velkrin::platform::win32::winrt {

// Implements one interface (and IUnknown, IAgileObject, and IInspectable
// when the interface derives from it). Created with one reference.
template <typename Interface>
class Object : public Interface {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == kIidUnknown || iid == kIidAgileObject || answers(iid) ||
        (std::is_base_of_v<IInspectable, Interface> && iid == kIidInspectable)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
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

 protected:
  explicit Object(std::initializer_list<GUID> iids) : iids_(iids) {}
  virtual ~Object() = default;

 private:
  bool answers(REFIID iid) const {
    for (const GUID& g : iids_)
      if (g == iid) return true;
    return false;
  }
  std::atomic<ULONG> refs_{1};
  std::vector<GUID> iids_;
};

}  // namespace velkrin::platform::win32::winrt
