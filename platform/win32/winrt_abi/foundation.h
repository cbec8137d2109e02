#pragma once
// Windows.Foundation as our Windows Runtime adapters call it: asynchronous
// actions and operations, typed event handlers, read-only vectors and the
// few value types they pass. mingw-w64 ships IInspectable, IAsyncInfo,
// IActivationFactory and EventRegistrationToken; the rest is declared here
// in the system's method order, only as far as we call it.
//
// A parameterised interface (IAsyncOperation<T>, TypedEventHandler<S, A>,
// IVectorView<T>) has one IID per instance, derived from its signature.
// Each instance we use is a small traits struct (the "Of" parameter) that
// names its types, IIDs and signatures; winrt_abi_test.cpp derives each IID
// from its signature again.
#include <windows.h>
#include <activation.h>
#include <asyncinfo.h>
#include <eventtoken.h>
#include <inspectable.h>

namespace velkrin::platform::win32::winrt {

inline constexpr GUID kIidUnknown{0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID kIidInspectable{0xaf86e2e0, 0xb12d, 0x4c6a, {0x9c, 0x5a, 0xd7, 0xaa, 0x65, 0x10, 0x1e, 0x90}};
inline constexpr GUID kIidActivationFactory{0x00000035, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID kIidAsyncInfo{0x00000036, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// Objects that any thread may call directly (no marshalling): our handlers.
inline constexpr GUID kIidAgileObject{0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};

struct Size {
  FLOAT Width;
  FLOAT Height;
};

struct Color {
  BYTE A;
  BYTE R;
  BYTE G;
  BYTE B;
};

struct Rect {
  FLOAT X;
  FLOAT Y;
  FLOAT Width;
  FLOAT Height;
};

// Windows.Foundation.IClosable.
inline constexpr GUID kIidClosable{0x30d5a829, 0x7fa4, 0x4026, {0x83, 0xbb, 0xd7, 0x5b, 0xae, 0x4e, 0xa9, 0x9e}};
struct IClosable : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

// Windows.Foundation.IAsyncAction and its completed handler.
inline constexpr GUID kIidAsyncAction{0x5a648006, 0x843a, 0x4da9, {0x86, 0x5b, 0x9d, 0x26, 0xe5, 0xdf, 0xad, 0x7b}};
inline constexpr GUID kIidAsyncActionCompletedHandler{
    0xa4ed5c81, 0x76c9, 0x40bd, {0x8b, 0xe6, 0xb1, 0xd9, 0x0f, 0xb2, 0x0a, 0xe7}};
struct IAsyncAction;
struct IAsyncActionCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(IAsyncAction* action, AsyncStatus status) = 0;
};
struct IAsyncAction : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE put_Completed(IAsyncActionCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Completed(IAsyncActionCompletedHandler** handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetResults() = 0;
};

// IAsyncOperation<T>: Of names `Result` (the ABI type GetResults writes)
// and the IIDs `operation` and `completed` (its completed handler's).
template <typename Of>
struct IAsyncOperation;
template <typename Of>
struct IAsyncOperationCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(IAsyncOperation<Of>* operation, AsyncStatus status) = 0;
};
template <typename Of>
struct IAsyncOperation : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE put_Completed(IAsyncOperationCompletedHandler<Of>* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Completed(IAsyncOperationCompletedHandler<Of>** handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetResults(typename Of::Result* results) = 0;
};

// TypedEventHandler<TSender, TArgs>: Of names `Sender`, `Args` (ABI
// pointer types) and the IID `handler`.
template <typename Of>
struct ITypedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(typename Of::Sender sender, typename Of::Args args) = 0;
};

// IVectorView<T>: Of names `Element` and the IID `vector`.
template <typename Of>
struct IVectorView : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, typename Of::Element* item) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Size(UINT32* size) = 0;
  virtual HRESULT STDMETHODCALLTYPE IndexOf(typename Of::Element value, UINT32* index, boolean* found) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMany(UINT32 start, UINT32 capacity, typename Of::Element* items,
                                            UINT32* actual) = 0;
};

// The parameterised interfaces' own IIDs, from which each instance's IID is
// derived (winrt_abi_test.cpp).
inline constexpr GUID kPiidAsyncOperation{0x9fc2b0bb, 0xe446, 0x44e2, {0xaa, 0x61, 0x9c, 0xab, 0x8f, 0x63, 0x6a, 0xf2}};
inline constexpr GUID kPiidAsyncOperationCompletedHandler{
    0xfcdcf02c, 0xe5d8, 0x4478, {0x91, 0x5a, 0x4d, 0x90, 0xb7, 0x4b, 0x83, 0xa5}};
inline constexpr GUID kPiidTypedEventHandler{
    0x9de1c534, 0x6ae1, 0x11e0, {0x84, 0xe1, 0x18, 0xa9, 0x05, 0xbc, 0xc5, 0x3f}};
inline constexpr GUID kPiidVectorView{0xbbe1fa4c, 0xb0e3, 0x4583, {0xba, 0xef, 0x1f, 0x1b, 0x2e, 0x48, 0x3e, 0x56}};

}  // namespace velkrin::platform::win32::winrt
