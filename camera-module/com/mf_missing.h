#pragma once
// Media Foundation declarations mingw-w64's headers do not carry yet,
// written from the system's published interface definitions. To be checked
// against the Windows 11 SDK's mfidl.h on a Windows machine: the interface
// ids, the slot order and the enum values below.
//
// The MF_DEVICESTREAM_* attribute keys the camera's stream descriptor
// carries are kept with the other keys in platform/media_runtime.h and cross
// into the system's stores as plain GUIDs.
#include <mfidl.h>

namespace velkrin::platform::win32::camera_com {

// {C5BC37D6-75C7-46A1-A132-81B5F723C20F}
inline constexpr GUID kIidMediaStream2{0xc5bc37d6, 0x75c7, 0x46a1, {0xa1, 0x32, 0x81, 0xb5, 0xf7, 0x23, 0xc2, 0x0f}};
// {DA62B958-3A38-4A97-BD27-149C640C0771}
inline constexpr GUID kIidSampleAllocatorControl{
    0xda62b958, 0x3a38, 0x4a97, {0xbd, 0x27, 0x14, 0x9c, 0x64, 0x0c, 0x07, 0x71}};
// {28F54685-06FD-11D2-B27A-00A0C9223196}
inline constexpr GUID kIidKsControl{0x28f54685, 0x06fd, 0x11d2, {0xb2, 0x7a, 0x00, 0xa0, 0xc9, 0x22, 0x31, 0x96}};

enum MFSampleAllocatorUsage {
  MFSampleAllocatorUsage_UsesProvidedAllocator = 0,
  MFSampleAllocatorUsage_UsesCustomAllocator = 1,
  MFSampleAllocatorUsage_DoesNotAllocate = 2,
};

struct IMFMediaStream2 : public IMFMediaStream {
  virtual HRESULT STDMETHODCALLTYPE SetStreamState(MF_STREAM_STATE value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetStreamState(MF_STREAM_STATE* value) = 0;
};

struct IMFSampleAllocatorControl : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetDefaultAllocator(DWORD output_stream_id, IUnknown* allocator) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetAllocatorUsage(DWORD output_stream_id, DWORD* input_stream_id,
                                                      MFSampleAllocatorUsage* usage) = 0;
};

// Kernel-streaming control, declared here rather than through ks.h, whose
// property structures the module never reads.
struct IKsControl : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE KsProperty(void* property, ULONG property_length, void* data, ULONG data_length,
                                               ULONG* bytes_returned) = 0;
  virtual HRESULT STDMETHODCALLTYPE KsMethod(void* method, ULONG method_length, void* data, ULONG data_length,
                                             ULONG* bytes_returned) = 0;
  virtual HRESULT STDMETHODCALLTYPE KsEvent(void* event, ULONG event_length, void* data, ULONG data_length,
                                            ULONG* bytes_returned) = 0;
};

}  // namespace velkrin::platform::win32::camera_com
