/*
 * Declares the interfaces that lead from a device identifier to an open Bluetooth LE device.
 * FromIdAsync yields the IBluetoothLEDevice; QueryInterface on it gives the later interfaces, one
 * for finding GATT services and one for the identifier a GATT session is opened with. Both paths
 * go on in the GATT header included here. Methods are called by their position in the table, so
 * those that are not needed stay declared in order.
 */
#pragma once
// Windows.Devices.Bluetooth: a Bluetooth LE device opened by its device
// identifier, its connection status and the event of its changes, its
// Bluetooth device identifier (for a GATT session) and its GATT services
// by UUID.
#include "platform/win32/winrt_abi/devices_bluetooth_gatt.h"
#include "platform/win32/winrt_abi/foundation.h"

namespace velkrin::platform::win32::winrt {

inline constexpr wchar_t kClassBluetoothLEDevice[] = L"Windows.Devices.Bluetooth.BluetoothLEDevice";

// Windows.Devices.Bluetooth.BluetoothConnectionStatus.
inline constexpr INT32 kBluetoothDisconnected = 0;
// Compared with what get_ConnectionStatus writes; the runtime passes a plain enumeration as a
// signed 32-bit number.
inline constexpr INT32 kBluetoothConnected = 1;
// Windows.Devices.Bluetooth.BluetoothCacheMode.
inline constexpr INT32 kBluetoothUncached = 1;

// Needed ahead of its definition: the handler below names the device as its sender, and the
// device's interface in turn takes that handler.
struct IBluetoothLEDevice;

// TypedEventHandler<BluetoothLEDevice, IInspectable>: ConnectionStatusChanged's.
struct ConnectionStatusHandlerOf {
  using Sender = IBluetoothLEDevice*;
  using Args = IInspectable*;
  // An event handler has two arguments in its signature: the sender's class with its default
  // interface, then the type of the event data. Here that is a bare object, written
  // cinterface(IInspectable).
  static constexpr const char* signature =
      "pinterface({9de1c534-6ae1-11e0-84e1-18a905bcc53f};rc(Windows.Devices.Bluetooth.BluetoothLEDevice;"
      "{b5ee2f7b-4ad8-4642-ac48-80a0b500e887});cinterface(IInspectable))";
  // The IID under which a handler object must answer QueryInterface for this event.
  static constexpr GUID handler{0xa90661e2, 0x372e, 0x5d1e, {0xbb, 0xbb, 0xb8, 0xa2, 0xce, 0x0e, 0x7c, 0x4d}};
};
using IConnectionStatusHandler = ITypedEventHandler<ConnectionStatusHandlerOf>;

// The same IID stands as text in the signatures of the handler above and the operation below; the
// three have to agree.
inline constexpr GUID kIidBluetoothLEDevice{
    0xb5ee2f7b, 0x4ad8, 0x4642, {0xac, 0x48, 0x80, 0xa0, 0xb5, 0x00, 0xe8, 0x87}};
struct IBluetoothLEDevice : IInspectable {
  // The caller owns the string it gets and frees it with WindowsDeleteString; the same goes for
  // get_Name.
  virtual HRESULT STDMETHODCALLTYPE get_DeviceId(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Name(HSTRING* value) = 0;
  // Typed as a bare IInspectable because only the slot matters. Object pointers all have one size,
  // so the layout holds, but the result needs a QueryInterface before its own methods can be
  // called.
  virtual HRESULT STDMETHODCALLTYPE get_GattServices(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ConnectionStatus(INT32* value) = 0;
  // The address has 48 bits and sits in the low part of the number.
  virtual HRESULT STDMETHODCALLTYPE get_BluetoothAddress(UINT64* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetGattService(GUID uuid, IInspectable** service) = 0;
  // The name and services events take handlers of their own; never added.
  virtual HRESULT STDMETHODCALLTYPE add_NameChanged(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_NameChanged(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GattServicesChanged(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GattServicesChanged(EventRegistrationToken token) = 0;
  // The token written here is what remove_ConnectionStatusChanged needs to end the subscription,
  // so it must be kept with the device.
  virtual HRESULT STDMETHODCALLTYPE add_ConnectionStatusChanged(IConnectionStatusHandler* handler,
                                                                EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ConnectionStatusChanged(EventRegistrationToken token) = 0;
};

inline constexpr GUID kIidBluetoothLEDevice3{
    0xaee9e493, 0x44ac, 0x40dc, {0xaf, 0x33, 0xb2, 0xc1, 0x3c, 0x01, 0xca, 0x46}};
// A separate interface of the same object, not an extension of IBluetoothLEDevice: its slots start
// again after IInspectable's. It is reached by QueryInterface with its IID; a cast would call the
// wrong methods.
struct IBluetoothLEDevice3 : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_DeviceAccessInformation(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE RequestAccessAsync(IInspectable** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetGattServicesAsync(IInspectable** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetGattServicesWithCacheModeAsync(INT32 cache_mode, IInspectable** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetGattServicesForUuidAsync(GUID uuid, IInspectable** operation) = 0;
  // Slot 11, after six inherited and five declared above. With kBluetoothUncached the services are
  // asked of the device and not taken from the system's cache, which needs the device in reach.
  virtual HRESULT STDMETHODCALLTYPE GetGattServicesForUuidWithCacheModeAsync(
      GUID uuid, INT32 cache_mode, IAsyncOperation<GattDeviceServicesResultOperation>** operation) = 0;
};

inline constexpr GUID kIidBluetoothLEDevice4{
    0x2b605031, 0x2248, 0x4b2f, {0xac, 0xf0, 0x7c, 0xee, 0x36, 0xfc, 0x58, 0x70}};
struct IBluetoothLEDevice4 : IInspectable {
  // The identifier goes to IGattSessionStatics::FromDeviceIdAsync, which takes this object and not
  // the text of get_DeviceId.
  virtual HRESULT STDMETHODCALLTYPE get_BluetoothDeviceId(IBluetoothDeviceId** value) = 0;
};

// IAsyncOperation<BluetoothLEDevice>.
struct BluetoothLEDeviceOperation {
  using Result = IBluetoothLEDevice*;
  // Built like the other operations: the IID of the generic IAsyncOperation, then the result's
  // class with its default interface.
  static constexpr const char* signature =
      "pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};rc(Windows.Devices.Bluetooth.BluetoothLEDevice;"
      "{b5ee2f7b-4ad8-4642-ac48-80a0b500e887}))";
  static constexpr GUID operation{0x375f9d67, 0x74a2, 0x5f91, {0xa1, 0x1d, 0x16, 0x90, 0x93, 0x71, 0x8d, 0x41}};
  static constexpr const char* completed_signature =
      "pinterface({fcdcf02c-e5d8-4478-915a-4d90b74b83a5};rc(Windows.Devices.Bluetooth.BluetoothLEDevice;"
      "{b5ee2f7b-4ad8-4642-ac48-80a0b500e887}))";
  // Passed by await() to the handler it registers for FromIdAsync.
  static constexpr GUID completed{0x9156b79f, 0xc54a, 0x5277, {0x8f, 0x8b, 0xd2, 0xcc, 0x43, 0xc7, 0xe0, 0x04}};
};

inline constexpr GUID kIidBluetoothLEDeviceStatics{
    0xc8cf1a19, 0xf0b6, 0x4bf0, {0x86, 0x89, 0x41, 0x30, 0x3d, 0xe2, 0xd9, 0xf4}};
struct IBluetoothLEDeviceStatics : IInspectable {
  // Takes the system's device identifier, not a Bluetooth address. The operation can complete with
  // a null device when none is found, so S_OK from await() does not prove that there is one.
  virtual HRESULT STDMETHODCALLTYPE FromIdAsync(HSTRING id, IAsyncOperation<BluetoothLEDeviceOperation>** op) = 0;
};

inline constexpr GUID kIidBluetoothLEDeviceStatics2{
    0x5f12c06b, 0x3bac, 0x43e8, {0xad, 0x16, 0x56, 0x32, 0x71, 0xbd, 0x41, 0xc2}};
struct IBluetoothLEDeviceStatics2 : IInspectable {
  // Writes a filter string for device enumeration that matches the paired or the unpaired LE
  // devices. The caller frees the string.
  virtual HRESULT STDMETHODCALLTYPE GetDeviceSelectorFromPairingState(boolean paired, HSTRING* selector) = 0;
};

}  // namespace velkrin::platform::win32::winrt
