#pragma once
// Windows.Storage and Windows.Storage.Streams: a file by its path, the
// random-access stream type, which we only pass on, and byte buffers.
#include "platform/win32/winrt_abi/foundation.h"

namespace velkrin::platform::win32::winrt {

// Windows.Storage.IStorageFile (StorageFile's default interface); passed
// on, never called.
inline constexpr GUID kIidStorageFile{0xfa3f6186, 0x4214, 0x428c, {0xa6, 0x4c, 0x14, 0xc9, 0xac, 0x73, 0x15, 0xea}};
struct IStorageFile : IInspectable {};

// IAsyncOperation<StorageFile>.
struct StorageFileOperation {
  using Result = IStorageFile*;
  static constexpr const char* signature =
      "pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};rc(Windows.Storage.StorageFile;"
      "{fa3f6186-4214-428c-a64c-14c9ac7315ea}))";
  static constexpr GUID operation{0x5e52f8ce, 0xaced, 0x5a42, {0x95, 0xb4, 0xf6, 0x74, 0xdd, 0x84, 0x88, 0x5e}};
  static constexpr const char* completed_signature =
      "pinterface({fcdcf02c-e5d8-4478-915a-4d90b74b83a5};rc(Windows.Storage.StorageFile;"
      "{fa3f6186-4214-428c-a64c-14c9ac7315ea}))";
  static constexpr GUID completed{0xe521c894, 0x2c26, 0x5946, {0x9e, 0x61, 0x2b, 0x5e, 0x18, 0x8d, 0x01, 0xed}};
};

// Windows.Storage.IStorageFileStatics (StorageFile's statics), up to the
// one method we call.
inline constexpr wchar_t kClassStorageFile[] = L"Windows.Storage.StorageFile";
inline constexpr GUID kIidStorageFileStatics{
    0x5984c710, 0xdaf2, 0x43c8, {0x8b, 0xb4, 0xa4, 0xd3, 0xea, 0xcf, 0xd0, 0x3f}};
struct IStorageFileStatics : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE GetFileFromPathAsync(HSTRING path,
                                                         IAsyncOperation<StorageFileOperation>** operation) = 0;
};

// Windows.Storage.Streams.IRandomAccessStream; passed on, never called.
inline constexpr GUID kIidRandomAccessStream{
    0x905a0fe1, 0xbc53, 0x11df, {0x8c, 0x49, 0x00, 0x1e, 0x4f, 0xc6, 0x86, 0xda}};
struct IRandomAccessStream : IInspectable {};

// Windows.Storage.Streams.IBuffer: capacity and length; the bytes through
// IBufferByteAccess.
inline constexpr wchar_t kClassBuffer[] = L"Windows.Storage.Streams.Buffer";
inline constexpr GUID kIidBuffer{0x905a0fe0, 0xbc53, 0x11df, {0x8c, 0x49, 0x00, 0x1e, 0x4f, 0xc6, 0x86, 0xda}};
struct IBuffer : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Capacity(UINT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Length(UINT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Length(UINT32 value) = 0;
};

inline constexpr GUID kIidBufferFactory{0x71af914d, 0xc10f, 0x484b, {0xbc, 0x50, 0x14, 0xbc, 0x62, 0x3b, 0x3a, 0x27}};
struct IBufferFactory : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Create(UINT32 capacity, IBuffer** buffer) = 0;
};

// A classic COM interface (over IUnknown) of every runtime buffer.
inline constexpr GUID kIidBufferByteAccess{
    0x905a0fef, 0xbc53, 0x11df, {0x8c, 0x49, 0x00, 0x1e, 0x4f, 0xc6, 0x86, 0xda}};
struct IBufferByteAccess : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Buffer(BYTE** value) = 0;
};

}  // namespace velkrin::platform::win32::winrt
