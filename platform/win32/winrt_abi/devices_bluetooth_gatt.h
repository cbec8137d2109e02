/*
 * Declares the GATT side of a Bluetooth LE link. A session made from a device identifier keeps the
 * connection; a device's services result holds a view of services, each of which gives a
 * characteristics result with a view of characteristics, and these are written to and listened to.
 * Each lookup or write is an operation whose end and whose GATT status are two separate things,
 * and both have to be checked. As calls go by table position, methods with loosely typed results
 * are there to keep the later ones in place.
 */
#pragma once
// Windows.Devices.Bluetooth.GenericAttributeProfile: a GATT session that
// keeps the link up, a device's services and a service's characteristics
// by UUID, writing a characteristic and its client configuration
// descriptor, and the event of its values.
#include "platform/win32/winrt_abi/foundation.h"
#include "platform/win32/winrt_abi/storage.h"

namespace velkrin::platform::win32::winrt {

// The name under which the runtime finds the session's factory, IGattSessionStatics; it must match
// exactly.
inline constexpr wchar_t kClassGattSession[] = L"Windows.Devices.Bluetooth.GenericAttributeProfile.GattSession";

// GattCommunicationStatus.
inline constexpr INT32 kGattSuccess = 0;
// GattClientCharacteristicConfigurationDescriptorValue.
inline constexpr INT32 kGattNotify = 1;
// GattWriteOption.
inline constexpr INT32 kGattWriteWithResponse = 0;

// Windows.Devices.Bluetooth.IBluetoothDeviceId (BluetoothDeviceId's
// default interface); passed on, never called.
inline constexpr GUID kIidBluetoothDeviceId{
    0xc17949af, 0x57c1, 0x4642, {0xbc, 0xce, 0xe6, 0xc0, 0x6b, 0x20, 0xae, 0x76}};
struct IBluetoothDeviceId : IInspectable {};

// Appears again as text in both signatures of GattSessionOperation, so the two forms have to stay
// equal.
inline constexpr GUID kIidGattSession{0xd23b5143, 0xe04e, 0x4c24, {0x99, 0x9c, 0x9c, 0x25, 0x6f, 0x98, 0x56, 0xb1}};
struct IGattSession : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_DeviceId(IBluetoothDeviceId** value) = 0;
  // Tells whether put_MaintainConnection can be used for this device; the answer is a one-byte
  // boolean.
  virtual HRESULT STDMETHODCALLTYPE get_CanMaintainConnection(boolean* value) = 0;
  // Asks the system to hold the link and to connect again when the device comes back. The request
  // belongs to the session, so the session must be kept for as long as the link is wanted.
  virtual HRESULT STDMETHODCALLTYPE put_MaintainConnection(boolean value) = 0;
};

// IAsyncOperation<GattSession>.
struct GattSessionOperation {
  using Result = IGattSession*;
  // The generic operation's IID comes first, then the session class with its default interface.
  // The runtime's rules hash this text into the IID, so a single changed character would name
  // another interface.
  static constexpr const char* signature =
      "pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};rc(Windows.Devices.Bluetooth.GenericAttributeProfile."
      "GattSession;{d23b5143-e04e-4c24-999c-9c256f9856b1}))";
  // A name-based UUID, which shows in the 5 that opens its third group; the same holds for the
  // other IIDs made from signatures here.
  static constexpr GUID operation{0x6d40b467, 0x46b9, 0x516f, {0x82, 0x08, 0xdb, 0x23, 0xb7, 0x86, 0xea, 0x48}};
  static constexpr const char* completed_signature =
      "pinterface({fcdcf02c-e5d8-4478-915a-4d90b74b83a5};rc(Windows.Devices.Bluetooth.GenericAttributeProfile."
      "GattSession;{d23b5143-e04e-4c24-999c-9c256f9856b1}))";
  // The completed handler is a generic of its own, so it has its own signature and IID. This is
  // the one await() hands to the handler.
  static constexpr GUID completed{0xcae01a28, 0xfd33, 0x542e, {0xa5, 0xad, 0x3d, 0x87, 0x8f, 0x73, 0xdb, 0x90}};
};

inline constexpr GUID kIidGattSessionStatics{
    0x2e65b95c, 0x539f, 0x4db7, {0x82, 0xa8, 0x73, 0xbd, 0xbb, 0xf7, 0x3e, 0xbf}};
struct IGattSessionStatics : IInspectable {
  // The identifier comes from IBluetoothLEDevice4::get_BluetoothDeviceId.
  virtual HRESULT STDMETHODCALLTYPE FromDeviceIdAsync(IBluetoothDeviceId* id,
                                                      IAsyncOperation<GattSessionOperation>** operation) = 0;
};

// IAsyncOperation<GattCommunicationStatus>: the status is an INT32.
struct GattStatusOperation {
  using Result = INT32;
  // An enumeration is written with its name and its underlying type, i4 for a signed 32-bit
  // number, and has no interface IID because the result is a value and not an object.
  static constexpr const char* signature =
      "pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};enum(Windows.Devices.Bluetooth.GenericAttributeProfile."
      "GattCommunicationStatus;i4))";
  static constexpr GUID operation{0x3ff69516, 0x1bfb, 0x52e9, {0x9e, 0xe6, 0xe5, 0xcd, 0xb7, 0x8e, 0x16, 0x83}};
  static constexpr const char* completed_signature =
      "pinterface({fcdcf02c-e5d8-4478-915a-4d90b74b83a5};enum(Windows.Devices.Bluetooth.GenericAttributeProfile."
      "GattCommunicationStatus;i4))";
  // await() needs this for each write. S_OK from it means only that the write has ended; the INT32
  // it fills must still equal kGattSuccess, since an unreachable device is reported there.
  static constexpr GUID completed{0x2154117a, 0x978d, 0x59db, {0x99, 0xcf, 0x6b, 0x69, 0x0c, 0xb3, 0x38, 0x9b}};
};

inline constexpr GUID kIidGattValueChangedEventArgs{
    0xd21bdb54, 0x06e3, 0x4ed8, {0xa2, 0x63, 0xac, 0xfa, 0xc8, 0xba, 0x73, 0x13}};
struct IGattValueChangedEventArgs : IInspectable {
  // Gives the bytes of this one notification as a buffer object, whose reference the caller has to
  // release.
  virtual HRESULT STDMETHODCALLTYPE get_CharacteristicValue(IBuffer** value) = 0;
};

// The handler's sender is the characteristic, while the characteristic's interface takes the
// handler, so one of them has to be named before it is defined.
struct IGattCharacteristic;

// TypedEventHandler<GattCharacteristic, GattValueChangedEventArgs>.
struct ValueChangedHandlerOf {
  using Sender = IGattCharacteristic*;
  using Args = IGattValueChangedEventArgs*;
  // Both the sender and the event data are runtime classes here, so each is written with its
  // default interface, unlike the connection event, whose data is a bare object.
  static constexpr const char* signature =
      "pinterface({9de1c534-6ae1-11e0-84e1-18a905bcc53f};rc(Windows.Devices.Bluetooth.GenericAttributeProfile."
      "GattCharacteristic;{59cb50c1-5934-4f68-a198-eb864fa44e6b});rc(Windows.Devices.Bluetooth."
      "GenericAttributeProfile.GattValueChangedEventArgs;{d21bdb54-06e3-4ed8-a263-acfac8ba7313}))";
  // An object passed to add_ValueChanged must answer QueryInterface for this IID.
  static constexpr GUID handler{0xc1f420f6, 0x6292, 0x5760, {0xa2, 0xc9, 0x9d, 0xdf, 0x98, 0x68, 0x3c, 0xfc}};
};
using IValueChangedHandler = ITypedEventHandler<ValueChangedHandlerOf>;

// Used again as text in the signatures of the value handler and of the characteristic view.
inline constexpr GUID kIidGattCharacteristic{
    0x59cb50c1, 0x5934, 0x4f68, {0xa1, 0x98, 0xeb, 0x86, 0x4f, 0xa4, 0x4e, 0x6b}};
// Both writes, the descriptor write and the value event come after ten slots of the
// characteristic's own, so the loosely typed getters and reads before them cannot be left out.
struct IGattCharacteristic : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE GetDescriptors(GUID uuid, IInspectable** value) = 0;
  // Unsigned because the properties are flags that can be combined, such as write and notify; test
  // single bits and do not compare the whole number.
  virtual HRESULT STDMETHODCALLTYPE get_CharacteristicProperties(UINT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ProtectionLevel(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ProtectionLevel(INT32 value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_UserDescription(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Uuid(GUID* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AttributeHandle(UINT16* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_PresentationFormats(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadValueAsync(IInspectable** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadValueWithCacheModeAsync(INT32 cache_mode, IInspectable** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE WriteValueAsync(IBuffer* value, IAsyncOperation<GattStatusOperation>** op) = 0;
  // With kGattWriteWithResponse the device acknowledges the write, so the status reflects its
  // answer and not merely that the data was sent.
  virtual HRESULT STDMETHODCALLTYPE WriteValueWithOptionAsync(IBuffer* value, INT32 option,
                                                              IAsyncOperation<GattStatusOperation>** op) = 0;
  virtual HRESULT STDMETHODCALLTYPE ReadClientCharacteristicConfigurationDescriptorAsync(IInspectable** op) = 0;
  // Writing kGattNotify makes the device send its value changes. A handler alone receives nothing
  // until this has succeeded, and adding the handler first avoids losing the first values.
  virtual HRESULT STDMETHODCALLTYPE WriteClientCharacteristicConfigurationDescriptorAsync(
      INT32 value, IAsyncOperation<GattStatusOperation>** op) = 0;
  // The handler can be called on another thread than the one that added it, so what it shares
  // needs a lock. The token is needed for remove_ValueChanged, and the characteristic must stay
  // referenced while values are expected.
  virtual HRESULT STDMETHODCALLTYPE add_ValueChanged(IValueChangedHandler* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ValueChanged(EventRegistrationToken token) = 0;
};

// IVectorView<GattCharacteristic>.
struct GattCharacteristicVectorOf {
  using Element = IGattCharacteristic*;
  // Starts with the IID of the generic IVectorView, followed by the element's class and default
  // interface.
  static constexpr const char* signature =
      "pinterface({bbe1fa4c-b0e3-4583-baef-1f1b2e483e56};rc(Windows.Devices.Bluetooth.GenericAttributeProfile."
      "GattCharacteristic;{59cb50c1-5934-4f68-a198-eb864fa44e6b}))";
  // One IID is enough here: a view is read directly and has no completed handler.
  static constexpr GUID vector{0xcb3ab3ae, 0xb561, 0x504f, {0xa8, 0x08, 0x59, 0x9d, 0xec, 0xeb, 0x2d, 0xf4}};
};

inline constexpr GUID kIidGattCharacteristicsResult{
    0x1194945c, 0xb257, 0x4f3e, {0x9d, 0xb7, 0xf6, 0x8b, 0xc9, 0xa9, 0xae, 0xf2}};
struct IGattCharacteristicsResult : IInspectable {
  // To be checked before get_Characteristics is used: a failed lookup also arrives as a result
  // object, with a status other than kGattSuccess.
  virtual HRESULT STDMETHODCALLTYPE get_Status(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ProtocolError(IInspectable** value) = 0;
  // The view can be empty although the status is a success, when the service has no characteristic
  // with that UUID. Check its size before taking an element.
  virtual HRESULT STDMETHODCALLTYPE get_Characteristics(IVectorView<GattCharacteristicVectorOf>** value) = 0;
};

// IAsyncOperation<GattCharacteristicsResult>.
struct GattCharacteristicsResultOperation {
  using Result = IGattCharacteristicsResult*;
  // The result's own IID, kIidGattCharacteristicsResult, closes this signature; the
  // characteristic's does not appear in it.
  static constexpr const char* signature =
      "pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};rc(Windows.Devices.Bluetooth.GenericAttributeProfile."
      "GattCharacteristicsResult;{1194945c-b257-4f3e-9db7-f68bc9a9aef2}))";
  static constexpr GUID operation{0x0972194a, 0xac1c, 0x5536, {0x98, 0x86, 0x27, 0xe5, 0x8a, 0x18, 0xf2, 0x73}};
  static constexpr const char* completed_signature =
      "pinterface({fcdcf02c-e5d8-4478-915a-4d90b74b83a5};rc(Windows.Devices.Bluetooth.GenericAttributeProfile."
      "GattCharacteristicsResult;{1194945c-b257-4f3e-9db7-f68bc9a9aef2}))";
  // Lets await() wait for GetCharacteristicsForUuidWithCacheModeAsync.
  static constexpr GUID completed{0xd6a15475, 0x1e72, 0x5c56, {0x98, 0xe8, 0x88, 0xf4, 0xbc, 0x3e, 0x03, 0x13}};
};

// The service's default interface; the calls go through the third one.
inline constexpr GUID kIidGattDeviceService{
    0xac7b7c05, 0xb33c, 0x47cf, {0x99, 0x0f, 0x6b, 0x8f, 0x55, 0x77, 0xdf, 0x71}};
// The type a service view hands out. With no methods of its own declared, it serves to hold the
// reference and to query for IGattDeviceService3.
struct IGattDeviceService : IInspectable {};

inline constexpr GUID kIidGattDeviceService3{
    0xb293a950, 0x0c53, 0x437c, {0xa9, 0xb3, 0x5c, 0x32, 0x10, 0xc6, 0xe5, 0x69}};
// Reached from a service by QueryInterface with the IID above. Its slots start afresh after
// IInspectable's, so a pointer to the default interface cannot be cast to it.
struct IGattDeviceService3 : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_DeviceAccessInformation(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Session(IGattSession** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_SharingMode(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE RequestAccessAsync(IInspectable** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE OpenAsync(INT32 sharing_mode, IInspectable** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCharacteristicsAsync(IInspectable** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCharacteristicsWithCacheModeAsync(INT32 cache_mode,
                                                                         IInspectable** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetCharacteristicsForUuidAsync(GUID uuid, IInspectable** operation) = 0;
  // Slot 14, after six inherited and eight above. The cache mode takes the values of
  // BluetoothCacheMode; kBluetoothUncached is declared in the device header, which includes this
  // one.
  virtual HRESULT STDMETHODCALLTYPE GetCharacteristicsForUuidWithCacheModeAsync(
      GUID uuid, INT32 cache_mode, IAsyncOperation<GattCharacteristicsResultOperation>** operation) = 0;
};

// IVectorView<GattDeviceService>.
struct GattDeviceServiceVectorOf {
  using Element = IGattDeviceService*;
  // Names the service by its default interface, not by the third one that the calls use, because
  // the runtime builds signatures from default interfaces.
  static constexpr const char* signature =
      "pinterface({bbe1fa4c-b0e3-4583-baef-1f1b2e483e56};rc(Windows.Devices.Bluetooth.GenericAttributeProfile."
      "GattDeviceService;{ac7b7c05-b33c-47cf-990f-6b8f5577df71}))";
  static constexpr GUID vector{0x7c8e7fdd, 0xa1a1, 0x528a, {0x81, 0xd1, 0x29, 0x67, 0x69, 0x22, 0x7a, 0x08}};
};

inline constexpr GUID kIidGattDeviceServicesResult{
    0x171dd3ee, 0x016d, 0x419d, {0x83, 0x8a, 0x57, 0x6c, 0xf4, 0x75, 0xa3, 0xd8}};
struct IGattDeviceServicesResult : IInspectable {
  // Read first, as for the characteristics: the operation can complete with S_OK while the device
  // was not reached.
  virtual HRESULT STDMETHODCALLTYPE get_Status(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ProtocolError(IInspectable** value) = 0;
  // A device may have several services with one UUID, or none, so the view can hold any number.
  // Each element fetched is a reference the caller releases.
  virtual HRESULT STDMETHODCALLTYPE get_Services(IVectorView<GattDeviceServiceVectorOf>** value) = 0;
};

// IAsyncOperation<GattDeviceServicesResult>.
struct GattDeviceServicesResultOperation {
  using Result = IGattDeviceServicesResult*;
  // The operation that IBluetoothLEDevice3 returns from its lookup by UUID. It is declared here,
  // beside its result, and the device header picks it up through its include.
  static constexpr const char* signature =
      "pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};rc(Windows.Devices.Bluetooth.GenericAttributeProfile."
      "GattDeviceServicesResult;{171dd3ee-016d-419d-838a-576cf475a3d8}))";
  static constexpr GUID operation{0xe7c667f6, 0xe874, 0x500f, {0x86, 0xff, 0x76, 0x0c, 0xa6, 0xf0, 0x7a, 0x58}};
  static constexpr const char* completed_signature =
      "pinterface({fcdcf02c-e5d8-4478-915a-4d90b74b83a5};rc(Windows.Devices.Bluetooth.GenericAttributeProfile."
      "GattDeviceServicesResult;{171dd3ee-016d-419d-838a-576cf475a3d8}))";
  // Differs from the characteristics result's handler IID, although both results have the same
  // shape: the class name and the default interface are part of the hashed text.
  static constexpr GUID completed{0x74ab0892, 0xa631, 0x5d6c, {0xb1, 0xb4, 0xbd, 0x2e, 0x1a, 0x74, 0x1a, 0x9b}};
};

}  // namespace velkrin::platform::win32::winrt
