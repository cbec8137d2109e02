/*
 * Declares the binary interface for looking up devices. The path starts at
 * IDeviceInformationStatics, whose FindAllAsync methods hand out an operation; once it completes,
 * GetResults gives a vector view whose elements are IDeviceInformation pointers. The two traits
 * structs tie the templates of foundation.h to these types and IIDs. Methods are reached by vtable
 * position, so their order matters more than their names.
 */
#pragma once
// Windows.Devices.Enumeration: the devices an AQS selector matches, each
// with its identifier and the name the system shows.
#include "platform/win32/winrt_abi/foundation.h"

namespace velkrin::platform::win32::winrt {

inline constexpr wchar_t kClassDeviceInformation[] = L"Windows.Devices.Enumeration.DeviceInformation";

inline constexpr GUID kIidDeviceInformation{
    0xaba0fb95, 0x4398, 0x489d, {0x8e, 0x44, 0xe6, 0x13, 0x09, 0x27, 0x01, 0x1f}};
// Only the leading methods are declared; a further one must follow these in the system's order.
// Each getter hands out an HSTRING the caller must free, for instance by passing HString::put().
struct IDeviceInformation : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Id(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Name(HSTRING* value) = 0;
};

// IVectorView<DeviceInformation>: DeviceInformationCollection's default
// interface.
struct DeviceInformationVectorOf {
  using Element = IDeviceInformation*;
  // The outer GUID is kPiidVectorView and the inner one kIidDeviceInformation, as text. The IID
  // below is derived from this exact string, so neither may change alone.
  static constexpr const char* signature =
      "pinterface({bbe1fa4c-b0e3-4583-baef-1f1b2e483e56};rc(Windows.Devices.Enumeration.DeviceInformation;"
      "{aba0fb95-4398-489d-8e44-e6130927011f}))";
  static constexpr GUID vector{0xe170688f, 0x3495, 0x5bf6, {0xaa, 0xb5, 0x9c, 0xac, 0x17, 0xe0, 0xf1, 0x0f}};
};
using IDeviceInformationVector = IVectorView<DeviceInformationVectorOf>;

// IAsyncOperation<DeviceInformationCollection>.
struct DeviceInformationCollectionOperation {
  using Result = IDeviceInformationVector*;
  static constexpr const char* signature =
      "pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};rc(Windows.Devices.Enumeration.DeviceInformationCollection;"
      "pinterface({bbe1fa4c-b0e3-4583-baef-1f1b2e483e56};rc(Windows.Devices.Enumeration.DeviceInformation;"
      "{aba0fb95-4398-489d-8e44-e6130927011f}))))";
  static constexpr GUID operation{0x45180254, 0x082e, 0x5274, {0xb2, 0xe7, 0xac, 0x05, 0x17, 0xf4, 0x4d, 0x07}};
  // Differs from the operation's signature only in the outer GUID, here
  // kPiidAsyncOperationCompletedHandler.
  static constexpr const char* completed_signature =
      "pinterface({fcdcf02c-e5d8-4478-915a-4d90b74b83a5};rc(Windows.Devices.Enumeration.DeviceInformationCollection;"
      "pinterface({bbe1fa4c-b0e3-4583-baef-1f1b2e483e56};rc(Windows.Devices.Enumeration.DeviceInformation;"
      "{aba0fb95-4398-489d-8e44-e6130927011f}))))";
  static constexpr GUID completed{0x4a458732, 0x527e, 0x5c73, {0x9a, 0x68, 0xa7, 0x3d, 0xa3, 0x70, 0xf7, 0x82}};
};

inline constexpr GUID kIidDeviceInformationStatics{
    0xc17f100e, 0x3a46, 0x4a78, {0x80, 0x13, 0x76, 0x9d, 0xc9, 0xb9, 0x73, 0x90}};
struct IDeviceInformationStatics : IInspectable {
  // Keeps the vtable slot ahead of the FindAllAsync methods; IInspectable stands in for the exact
  // operation type, which derives from it.
  virtual HRESULT STDMETHODCALLTYPE CreateFromIdAsync(HSTRING id, IInspectable** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateFromIdAsyncAdditionalProperties(HSTRING id, IInspectable* properties,
                                                                          IInspectable** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAllAsync(IAsyncOperation<DeviceInformationCollectionOperation>** op) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAllAsyncDeviceClass(INT32 device_class,
                                                            IAsyncOperation<DeviceInformationCollectionOperation>** op) = 0;
  virtual HRESULT STDMETHODCALLTYPE FindAllAsyncAqsFilter(HSTRING filter,
                                                          IAsyncOperation<DeviceInformationCollectionOperation>** op) = 0;
};

}  // namespace velkrin::platform::win32::winrt
