#pragma once
// Waiting for the runtime's asynchronous actions and operations: a
// completed handler of ours records how the call ended and wakes the
// waiting thread. A call that does not end in time is cancelled and
// reported as timed out; the handler stays alive for as long as the
// operation holds it, so a late completion touches nothing of the waiter's.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/win32/winrt_abi/foundation.h"
#include "platform/win32/winrt_abi/object.h"
#include "platform/win32/winrt_abi/runtime.h"

namespace velkrin::platform::win32::winrt {

// What a wait returns beside the operation's own error code.
inline constexpr HRESULT kAsyncTimedOut = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
inline constexpr HRESULT kAsyncCanceled = HRESULT_FROM_WIN32(ERROR_CANCELLED);

namespace detail {

struct Ending {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<AsyncStatus> status;  // guarded by mu
};

template <typename Handler, typename Operation>
class CompletedHandler final : public Object<Handler> {
 public:
  CompletedHandler(const GUID& iid, std::shared_ptr<Ending> ending)
      : Object<Handler>({iid}), ending_(std::move(ending)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Operation*, AsyncStatus status) override {
    {
      std::lock_guard lock(ending_->mu);
      ending_->status = status;
    }
    ending_->cv.notify_all();
    return S_OK;
  }

 private:
  std::shared_ptr<Ending> ending_;
};

template <typename Handler, typename Operation>
HRESULT await(Operation* operation, const GUID& handler_iid, std::chrono::milliseconds limit) {
  if (operation == nullptr) return E_POINTER;
  auto ending = std::make_shared<Ending>();
  Ref<Handler> handler(new CompletedHandler<Handler, Operation>(handler_iid, ending));
  if (const HRESULT hr = operation->put_Completed(handler.get()); FAILED(hr)) return hr;
  std::optional<AsyncStatus> status;
  {
    std::unique_lock lock(ending->mu);
    ending->cv.wait_for(lock, limit, [&] { return ending->status.has_value(); });
    status = ending->status;
  }
  Ref<IAsyncInfo> info;
  (void)operation->QueryInterface(kIidAsyncInfo, info.put_void());
  if (!status) {
    if (info) (void)info->Cancel();
    return kAsyncTimedOut;
  }
  if (*status == Completed) return S_OK;
  if (*status == Canceled) return kAsyncCanceled;
  HRESULT error = E_FAIL;
  if (info && SUCCEEDED(info->get_ErrorCode(&error)) && SUCCEEDED(error)) error = E_FAIL;
  return error;
}

}  // namespace detail

// Waits at most `limit` for the action: S_OK when it completed, its error
// code when it failed, kAsyncCanceled, or kAsyncTimedOut (it was cancelled).
inline HRESULT await(IAsyncAction* action, std::chrono::milliseconds limit) {
  return detail::await<IAsyncActionCompletedHandler>(action, kIidAsyncActionCompletedHandler, limit);
}

// The same for an operation; on S_OK its results are written to `results`
// (an error from GetResults is returned instead).
template <typename Of>
HRESULT await(IAsyncOperation<Of>* operation, std::chrono::milliseconds limit, typename Of::Result* results) {
  const HRESULT hr =
      detail::await<IAsyncOperationCompletedHandler<Of>>(operation, Of::completed, limit);
  if (FAILED(hr)) return hr;
  return operation->GetResults(results);
}

}  // namespace velkrin::platform::win32::winrt
