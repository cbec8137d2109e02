// Fakes of the Windows Runtime's Bluetooth classes for tests under wine,
// each answering from a platform::BleDevice the test scripts
// (platform/testing/system_ble_fake.h). Linked only into the tests.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/testing/system_ble_fake.h"
#include "platform/win32/winrt_abi/devices_bluetooth.h"
#include "platform/win32/winrt_abi/devices_enumeration.h"
#include "platform/win32/winrt_abi/fakes.h"
#include "platform/win32/winrt_abi/runtime.h"

namespace velkrin::platform::testing {

namespace {

namespace rt = win32::winrt;
using rt::Ref;
using rt::testing::Ending;
using rt::testing::FakeObject;
using rt::testing::FakeOperation;
using rt::testing::guid_text;

// Makes an HSTRING from the text and gives it up to the caller, who then has to free it. Without
// release() the local HString would free the string on return and leave the caller a dead handle.
HRESULT hand_out(std::string_view text, HSTRING* out) {
  rt::HString h;
  const HRESULT hr = rt::HString::make(text, h);
  *out = h.release();
  return hr;
}

// The one record that the fakes write to and the test reads. It is held by shared_ptr, so a fake
// object that the adapter still holds after Installed is gone can go on noting into it. Writers go
// through note(), which runs the change under the lock.
struct Shared {
  mutable std::mutex mu;
  FakeSystemRecord record;  // guarded by mu
  template <typename F>
  void note(F f) {
    std::lock_guard lock(mu);
    f(record);
  }
};

// A fixed list that can be read by size and index only. It takes over one reference for each
// pointer passed in, so callers hand it freshly made objects and must not release them themselves.
template <typename Of>
class Vector final : public FakeObject<rt::IVectorView<Of>> {
 public:
  explicit Vector(std::vector<typename Of::Element> items)
      : FakeObject<rt::IVectorView<Of>>(Of::vector), items_(std::move(items)) {}
  // The caller gets a reference of its own, so the item stays alive even when the list is released
  // first.
  HRESULT STDMETHODCALLTYPE GetAt(UINT32 i, typename Of::Element* item) override {
    if (i >= items_.size()) return static_cast<HRESULT>(0x8000000B);  // E_BOUNDS
    *item = items_[i];
    (*item)->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Size(UINT32* n) override { return *n = static_cast<UINT32>(items_.size()), S_OK; }
  HRESULT STDMETHODCALLTYPE IndexOf(typename Of::Element, UINT32*, boolean*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMany(UINT32, UINT32, typename Of::Element*, UINT32*) override { return E_NOTIMPL; }

 private:
  ~Vector() override {
    // Gives back the references taken over in the constructor.
    for (auto* item : items_) item->Release();
  }
  std::vector<typename Of::Element> items_;  // each holds a reference
};

// A buffer whose capacity is fixed by the size of bytes_, while the length in use can be set
// anywhere from 0 up to it. The vector is never resized, so the pointer given by Buffer() stays
// good for as long as the object lives.
class ByteBuffer final : public FakeObject<rt::IBuffer, rt::IBufferByteAccess> {
 public:
  // length_ is read from the member bytes_, not from the moved parameter, so bytes_ has to stay
  // declared before length_. A buffer made from 5 bytes starts with capacity 5 and length 5.
  explicit ByteBuffer(std::vector<std::uint8_t> bytes)
      : FakeObject(rt::kIidBuffer, rt::kIidBufferByteAccess), bytes_(std::move(bytes)), length_(bytes_.size()) {}
  HRESULT STDMETHODCALLTYPE get_Capacity(UINT32* v) override { return *v = static_cast<UINT32>(bytes_.size()), S_OK; }
  HRESULT STDMETHODCALLTYPE get_Length(UINT32* v) override { return *v = static_cast<UINT32>(length_), S_OK; }
  HRESULT STDMETHODCALLTYPE put_Length(UINT32 v) override {
    // A length beyond the capacity would let readers run past the end of bytes_.
    if (v > bytes_.size()) return E_INVALIDARG;
    length_ = v;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Buffer(BYTE** data) override { return *data = bytes_.data(), S_OK; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t length_;
};

class BufferFactory final : public FakeObject<rt::IBufferFactory> {
 public:
  BufferFactory() : FakeObject(rt::kIidBufferFactory) {}
  HRESULT STDMETHODCALLTYPE Create(UINT32 capacity, rt::IBuffer** out) override {
    *out = new ByteBuffer(std::vector<std::uint8_t>(capacity));
    // The constructor sets the length to the full capacity, but a newly created buffer holds no
    // data yet. Create(20) therefore gives capacity 20 and length 0, and the writer has to set the
    // length after filling it in.
    return (*out)->put_Length(0);
  }
};

class ValueArgs final : public FakeObject<rt::IGattValueChangedEventArgs> {
 public:
  explicit ValueArgs(std::vector<std::uint8_t> bytes)
      : FakeObject(rt::kIidGattValueChangedEventArgs), bytes_(std::move(bytes)) {}
  // Each call makes a new buffer with a copy of the bytes, so a caller that changes or keeps one
  // does not affect the next.
  HRESULT STDMETHODCALLTYPE get_CharacteristicValue(rt::IBuffer** value) override {
    *value = new ByteBuffer(bytes_);
    return S_OK;
  }

 private:
  std::vector<std::uint8_t> bytes_;
};

// GattCommunicationStatus.AccessDenied: what a refused write answers.
constexpr INT32 kAccessDenied = 3;

// Answers for one scripted GattCharacteristic: writes with response, switching notifications on,
// and adding or removing the value handler. The other calls return E_NOTIMPL, so an adapter that
// starts to use one of them fails in the tests until it is given an answer here.
class Characteristic final : public FakeObject<rt::IGattCharacteristic> {
 public:
  Characteristic(std::shared_ptr<GattCharacteristic> behind, std::shared_ptr<Shared> shared)
      : FakeObject(rt::kIidGattCharacteristic), behind_(std::move(behind)), shared_(std::move(shared)) {}
  HRESULT STDMETHODCALLTYPE GetDescriptors(GUID, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CharacteristicProperties(UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ProtectionLevel(INT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ProtectionLevel(INT32) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_UserDescription(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Uuid(GUID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AttributeHandle(UINT16*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_PresentationFormats(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadValueAsync(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadValueWithCacheModeAsync(INT32, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE WriteValueAsync(rt::IBuffer*, rt::IAsyncOperation<rt::GattStatusOperation>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE WriteValueWithOptionAsync(rt::IBuffer* value, INT32 option,
                                                      rt::IAsyncOperation<rt::GattStatusOperation>** op) override {
    // Any option other than write with response is refused, so a test fails if the adapter asks
    // for a write without one.
    if (value == nullptr || option != rt::kGattWriteWithResponse) return E_INVALIDARG;
    Ref<rt::IBufferByteAccess> access;
    BYTE* data = nullptr;
    UINT32 length = 0;
    // The bytes are reached through the raw pointer of IBufferByteAccess, while the count comes
    // from get_Length. With capacity 20 and length 5, just 5 bytes go to the script.
    if (FAILED(value->QueryInterface(rt::kIidBufferByteAccess, access.put_void())) || FAILED(access->Buffer(&data)) ||
        FAILED(value->get_Length(&length))) {
      return E_INVALIDARG;
    }
    // The scripted write runs here, before the operation exists; the operation only carries its
    // result. A refused write is still an operation that completes, with kAccessDenied as its
    // status, and the call itself returns S_OK.
    const bool written = behind_->write_with_response(std::vector<std::uint8_t>(data, data + length));
    *op = new FakeOperation<rt::GattStatusOperation>(written ? rt::kGattSuccess : kAccessDenied, Ending::later);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ReadClientCharacteristicConfigurationDescriptorAsync(IInspectable**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE WriteClientCharacteristicConfigurationDescriptorAsync(
      INT32 value, rt::IAsyncOperation<rt::GattStatusOperation>** op) override {
    if (value != rt::kGattNotify) return E_INVALIDARG;
    // The answer has three cases. No value makes the operation itself end in an error,
    // ERROR_GEN_FAILURE; false completes it with the status kAccessDenied; true completes it with
    // success. The adapter has to tell a failed operation from a refused one.
    const auto answer = behind_->subscribe();
    *op = new FakeOperation<rt::GattStatusOperation>(answer && *answer ? rt::kGattSuccess : kAccessDenied,
                                                     answer ? Ending::later : Ending::error,
                                                     HRESULT_FROM_WIN32(ERROR_GEN_FAILURE));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_ValueChanged(rt::IValueChangedHandler* handler, EventRegistrationToken* token) override {
    // Ref takes over a reference without adding one, as its use on new objects here shows, so the
    // caller's handler needs this AddRef first.
    handler->AddRef();
    Ref<rt::IValueChangedHandler> held(handler);
    rt::IGattCharacteristic* self = this;
    // The handler is kept by the system's event, not by the sender.
    if (!behind_->on_value([held, self](std::vector<std::uint8_t> bytes) {
          Ref<ValueArgs> args(new ValueArgs(std::move(bytes)));
          held->Invoke(self, args.get());
        })) {
      return E_FAIL;
    }
    // There is one handler at a time, so a fixed token is enough. Token and count are set only
    // after the script has accepted the handler; a refused one leaves both untouched.
    token->value = 1;
    shared_->note([](FakeSystemRecord& r) { ++r.value_handlers; });
    return S_OK;
  }
  // Takes back only the token that add_ValueChanged gave. Each accepted removal lowers the count
  // by one, so value_handlers is back at 0 when the adapter has removed what it added.
  HRESULT STDMETHODCALLTYPE remove_ValueChanged(EventRegistrationToken token) override {
    if (token.value != 1) return E_INVALIDARG;
    behind_->clear_value_handler();
    shared_->note([](FakeSystemRecord& r) { --r.value_handlers; });
    return S_OK;
  }

 private:
  std::shared_ptr<GattCharacteristic> behind_;
  std::shared_ptr<Shared> shared_;
};

using CharacteristicVector = Vector<rt::GattCharacteristicVectorOf>;
using ServiceVector = Vector<rt::GattDeviceServiceVectorOf>;

// The outcome of a characteristic search that ran: the status is success even when nothing was
// found, and then the list is empty. A search that fails is told by the operation around it, not
// by this object.
class CharacteristicsResult final : public FakeObject<rt::IGattCharacteristicsResult> {
 public:
  explicit CharacteristicsResult(std::vector<rt::IGattCharacteristic*> found)
      : FakeObject(rt::kIidGattCharacteristicsResult) {
    list_ = Ref<rt::IVectorView<rt::GattCharacteristicVectorOf>>(new CharacteristicVector(std::move(found)));
  }
  HRESULT STDMETHODCALLTYPE get_Status(INT32* v) override { return *v = rt::kGattSuccess, S_OK; }
  HRESULT STDMETHODCALLTYPE get_ProtocolError(IInspectable** v) override { return *v = nullptr, S_OK; }
  HRESULT STDMETHODCALLTYPE get_Characteristics(rt::IVectorView<rt::GattCharacteristicVectorOf>** v) override {
    *v = list_.get();
    (*v)->AddRef();
    return S_OK;
  }

 private:
  Ref<rt::IVectorView<rt::GattCharacteristicVectorOf>> list_;
};

// Answers for one scripted GattService. Of its search calls, only the one by UUID with a cache
// mode works, so the mode the adapter chose can be recorded.
class Service final : public FakeObject<rt::IGattDeviceService, rt::IGattDeviceService3> {
 public:
  Service(std::shared_ptr<GattService> behind, std::shared_ptr<Shared> shared)
      : FakeObject(rt::kIidGattDeviceService, rt::kIidGattDeviceService3),
        behind_(std::move(behind)),
        shared_(std::move(shared)) {}
  HRESULT STDMETHODCALLTYPE get_DeviceAccessInformation(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Session(rt::IGattSession**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_SharingMode(INT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RequestAccessAsync(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OpenAsync(INT32, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCharacteristicsAsync(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCharacteristicsWithCacheModeAsync(INT32, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCharacteristicsForUuidAsync(GUID, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCharacteristicsForUuidWithCacheModeAsync(
      GUID uuid, INT32 mode, rt::IAsyncOperation<rt::GattCharacteristicsResultOperation>** op) override {
    // Noted before the search, so the mode is on record even when the search fails.
    shared_->note([&](FakeSystemRecord& r) { r.cache_modes.push_back(mode); });
    // No value means the search failed and the operation ends in an error. A null pointer means
    // there is no such characteristic and gives success with an empty list. Otherwise the list has
    // one entry.
    auto found = behind_->characteristic(guid_text(uuid));
    std::vector<rt::IGattCharacteristic*> list;
    if (found && *found) list.push_back(new Characteristic(*found, shared_));
    Ref<CharacteristicsResult> result(new CharacteristicsResult(std::move(list)));
    *op = new FakeOperation<rt::GattCharacteristicsResultOperation>(result.get(),
                                                                    found ? Ending::later : Ending::error,
                                                                    HRESULT_FROM_WIN32(ERROR_GEN_FAILURE));
    return S_OK;
  }

 private:
  std::shared_ptr<GattService> behind_;
  std::shared_ptr<Shared> shared_;
};

// Like CharacteristicsResult, but for services: an unknown service shows as success with an empty
// list.
class ServicesResult final : public FakeObject<rt::IGattDeviceServicesResult> {
 public:
  explicit ServicesResult(std::vector<rt::IGattDeviceService*> found) : FakeObject(rt::kIidGattDeviceServicesResult) {
    list_ = Ref<rt::IVectorView<rt::GattDeviceServiceVectorOf>>(new ServiceVector(std::move(found)));
  }
  HRESULT STDMETHODCALLTYPE get_Status(INT32* v) override { return *v = rt::kGattSuccess, S_OK; }
  HRESULT STDMETHODCALLTYPE get_ProtocolError(IInspectable** v) override { return *v = nullptr, S_OK; }
  HRESULT STDMETHODCALLTYPE get_Services(rt::IVectorView<rt::GattDeviceServiceVectorOf>** v) override {
    *v = list_.get();
    (*v)->AddRef();
    return S_OK;
  }

 private:
  Ref<rt::IVectorView<rt::GattDeviceServiceVectorOf>> list_;
};

// An id object that carries the scripted device itself and keeps it alive. Device makes it and
// Sessions takes it back.
class DeviceId final : public FakeObject<rt::IBluetoothDeviceId> {
 public:
  explicit DeviceId(std::shared_ptr<BleDevice> device)
      : FakeObject(rt::kIidBluetoothDeviceId), device(std::move(device)) {}
  std::shared_ptr<BleDevice> device;
};

class Session final : public FakeObject<rt::IGattSession> {
 public:
  explicit Session(std::shared_ptr<Shared> shared) : FakeObject(rt::kIidGattSession), shared_(std::move(shared)) {}
  HRESULT STDMETHODCALLTYPE get_DeviceId(rt::IBluetoothDeviceId**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CanMaintainConnection(boolean* v) override { return *v = 1, S_OK; }
  // Only switching on is counted. Passing false is accepted but does not lower
  // sessions_maintained, so the number tells how often it was asked for, not how many sessions are
  // being kept.
  HRESULT STDMETHODCALLTYPE put_MaintainConnection(boolean v) override {
    if (v) shared_->note([](FakeSystemRecord& r) { ++r.sessions_maintained; });
    return S_OK;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

class Sessions final : public FakeObject<rt::IGattSessionStatics> {
 public:
  explicit Sessions(std::shared_ptr<Shared> shared)
      : FakeObject(rt::kIidGattSessionStatics), shared_(std::move(shared)) {}
  // The id is only checked for null, and the session made does not depend on the device behind it.
  // sessions counts the requests, sessions_maintained those that went on to ask for a lasting
  // connection.
  HRESULT STDMETHODCALLTYPE FromDeviceIdAsync(rt::IBluetoothDeviceId* id,
                                              rt::IAsyncOperation<rt::GattSessionOperation>** op) override {
    if (id == nullptr) return E_POINTER;
    shared_->note([](FakeSystemRecord& r) { ++r.sessions; });
    Ref<Session> session(new Session(shared_));
    *op = new FakeOperation<rt::GattSessionOperation>(session.get(), Ending::later);
    return S_OK;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// Answers for one scripted BleDevice: its connection status and the handler for changes to it, the
// search for a service, and the id that a session is opened with. connected_ ties the first three
// together, as the search sets it and a scripted link loss clears it.
class Device final : public FakeObject<rt::IBluetoothLEDevice, rt::IBluetoothLEDevice3, rt::IBluetoothLEDevice4> {
 public:
  Device(std::shared_ptr<BleDevice> behind, std::shared_ptr<Shared> shared)
      : FakeObject(rt::kIidBluetoothLEDevice, rt::kIidBluetoothLEDevice3, rt::kIidBluetoothLEDevice4),
        behind_(std::move(behind)),
        shared_(std::move(shared)) {}
  HRESULT STDMETHODCALLTYPE get_DeviceId(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Name(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_GattServices(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ConnectionStatus(INT32* v) override {
    *v = connected_ ? rt::kBluetoothConnected : rt::kBluetoothDisconnected;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BluetoothAddress(UINT64*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetGattService(GUID, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NameChanged(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_NameChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_GattServicesChanged(IUnknown*, EventRegistrationToken*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE remove_GattServicesChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ConnectionStatusChanged(rt::IConnectionStatusHandler* handler,
                                                        EventRegistrationToken* token) override {
    // As in add_ValueChanged, the AddRef pays for the reference that held takes over. The callback
    // copies held and so keeps the handler alive after this call has returned.
    handler->AddRef();
    Ref<rt::IConnectionStatusHandler> held(handler);
    rt::IBluetoothLEDevice* self = this;
    std::atomic<bool>* connected = &connected_;
    // A connected device first reports its status once, as Windows may;
    // the adapter must not take it for a loss.
    held->Invoke(self, nullptr);
    if (!behind_->on_link_lost([held, self, connected] {
          *connected = false;
          // The status is cleared before the handler runs, because the event carries no arguments:
          // a handler that asks the sender for its status must already read disconnected.
          held->Invoke(self, nullptr);
        })) {
      return E_FAIL;
    }
    // Differs from the 1 that Characteristic gives out, so an adapter that mixes up its two tokens
    // gets E_INVALIDARG instead of removing the wrong handler.
    token->value = 7;
    shared_->note([](FakeSystemRecord& r) { ++r.link_handlers; });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_ConnectionStatusChanged(EventRegistrationToken token) override {
    if (token.value != 7) return E_INVALIDARG;
    behind_->clear_link_handler();
    // Balances the increment in add_ConnectionStatusChanged; a count above 0 at the end of a test
    // means a handler was left behind.
    shared_->note([](FakeSystemRecord& r) { --r.link_handlers; });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DeviceAccessInformation(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RequestAccessAsync(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetGattServicesAsync(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetGattServicesWithCacheModeAsync(INT32, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetGattServicesForUuidAsync(GUID, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetGattServicesForUuidWithCacheModeAsync(
      GUID uuid, INT32 mode, rt::IAsyncOperation<rt::GattDeviceServicesResultOperation>** op) override {
    shared_->note([&](FakeSystemRecord& r) { r.cache_modes.push_back(mode); });
    // Asking for a service marks the device connected again, even after a link loss. It is set
    // before the script answers, so a search that then fails still leaves the status at connected.
    connected_ = true;
    // Read like the characteristic search: no value ends the operation in an error, a null service
    // gives an empty list, and a service gives a list of one.
    auto found = behind_->open_service(guid_text(uuid));
    std::vector<rt::IGattDeviceService*> list;
    if (found && *found) list.push_back(new Service(*found, shared_));
    Ref<ServicesResult> result(new ServicesResult(std::move(list)));
    *op = new FakeOperation<rt::GattDeviceServicesResultOperation>(result.get(),
                                                                   found ? Ending::later : Ending::error,
                                                                   HRESULT_FROM_WIN32(ERROR_GEN_FAILURE));
    return S_OK;
  }
  // Makes a new id object on each call, owned by the caller; all of them share the same BleDevice.
  HRESULT STDMETHODCALLTYPE get_BluetoothDeviceId(rt::IBluetoothDeviceId** v) override {
    *v = new DeviceId(behind_);
    return S_OK;
  }

 private:
  std::shared_ptr<BleDevice> behind_;
  std::shared_ptr<Shared> shared_;
  // Atomic because the script may report a link loss on one thread while the adapter asks for the
  // status on another.
  std::atomic<bool> connected_{true};
};

class Information final : public FakeObject<rt::IDeviceInformation> {
 public:
  Information(std::string id, std::string name)
      : FakeObject(rt::kIidDeviceInformation), id_(std::move(id)), name_(std::move(name)) {}
  HRESULT STDMETHODCALLTYPE get_Id(HSTRING* v) override { return hand_out(id_, v); }
  HRESULT STDMETHODCALLTYPE get_Name(HSTRING* v) override { return hand_out(name_, v); }

 private:
  std::string id_, name_;
};

// Plays the device search. A device's place in devices_ becomes its id, which Devices later turns
// back into an index, so both must be given the same list in the same order.
class Enumeration final : public FakeObject<rt::IDeviceInformationStatics> {
 public:
  Enumeration(std::vector<FakeSystemDevice> devices, bool fails)
      : FakeObject(rt::kIidDeviceInformationStatics), devices_(std::move(devices)), fails_(fails) {}
  HRESULT STDMETHODCALLTYPE CreateFromIdAsync(HSTRING, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateFromIdAsyncAdditionalProperties(HSTRING, IInspectable*, IInspectable**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FindAllAsync(rt::IAsyncOperation<rt::DeviceInformationCollectionOperation>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FindAllAsyncDeviceClass(
      INT32, rt::IAsyncOperation<rt::DeviceInformationCollectionOperation>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FindAllAsyncAqsFilter(
      HSTRING filter, rt::IAsyncOperation<rt::DeviceInformationCollectionOperation>** op) override {
    // Only the selector the device class gave is known here.
    if (rt::utf8_of(filter).rfind("paired=", 0) != 0) return E_INVALIDARG;
    // The list is built even when the search is set to fail; fails_ only decides how the operation
    // ends, with ERROR_DEVICE_NOT_AVAILABLE in that case. Two devices get the ids device-0 and
    // device-1.
    std::vector<rt::IDeviceInformation*> list;
    for (std::size_t i = 0; i < devices_.size(); ++i)
      list.push_back(new Information("device-" + std::to_string(i), devices_[i].name));
    Ref<rt::IDeviceInformationVector> found(new Vector<rt::DeviceInformationVectorOf>(std::move(list)));
    *op = new FakeOperation<rt::DeviceInformationCollectionOperation>(
        found.get(), fails_ ? Ending::error : Ending::later, HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_AVAILABLE));
    return S_OK;
  }

 private:
  std::vector<FakeSystemDevice> devices_;
  bool fails_;
};

// Plays the device class: it gives the selector that Enumeration accepts and opens a device by the
// id that Enumeration made.
class Devices final : public FakeObject<rt::IBluetoothLEDeviceStatics, rt::IBluetoothLEDeviceStatics2> {
 public:
  Devices(std::vector<FakeSystemDevice> devices, std::shared_ptr<Shared> shared)
      : FakeObject(rt::kIidBluetoothLEDeviceStatics, rt::kIidBluetoothLEDeviceStatics2),
        devices_(std::move(devices)),
        shared_(std::move(shared)) {}
  HRESULT STDMETHODCALLTYPE FromIdAsync(HSTRING id, rt::IAsyncOperation<rt::BluetoothLEDeviceOperation>** op) override {
    const std::string text = rt::utf8_of(id);
    std::size_t index = 0;
    // With three devices, device-2 opens the last one, while device-3 is out of range and a text
    // of another form yields no number; both of these give E_INVALIDARG at once, with no
    // operation.
    if (std::sscanf(text.c_str(), "device-%zu", &index) != 1 || index >= devices_.size()) return E_INVALIDARG;
    const auto& d = devices_[index];
    // A device scripted not to open has a valid id all the same. It gets a null result and an
    // operation that ends with ERROR_DEVICE_NOT_CONNECTED, as for a device that is known but out
    // of reach.
    Ref<Device> device(d.opens ? new Device(d.device, shared_) : nullptr);
    *op = new FakeOperation<rt::BluetoothLEDeviceOperation>(device.get(), d.opens ? Ending::later : Ending::error,
                                                            HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED));
    return S_OK;
  }
  // The state asked for is recorded for the test but picks no devices: both texts begin with the
  // paired= that Enumeration looks for, and either one lists every device.
  HRESULT STDMETHODCALLTYPE GetDeviceSelectorFromPairingState(boolean paired, HSTRING* selector) override {
    shared_->note([&](FakeSystemRecord& r) { r.pairing_states.push_back(paired != 0); });
    return hand_out(paired ? "paired=true" : "paired=false", selector);
  }

 private:
  std::vector<FakeSystemDevice> devices_;
  std::shared_ptr<Shared> shared_;
};

// Owns the whole set of fakes for one test: the common record, the runtime with its four class
// factories, and the scope made from that runtime.
class Installed final : public FakeSystemBle {
 public:
  Installed(std::vector<FakeSystemDevice> devices, bool search_fails) : scoped_(runtime_) {
    // Enumeration and Devices each get a copy of the same list, which is what makes the ids of one
    // valid as indexes in the other.
    Ref<Enumeration> enumeration(new Enumeration(devices, search_fails));
    Ref<Devices> le(new Devices(devices, shared_));
    Ref<Sessions> sessions(new Sessions(shared_));
    Ref<BufferFactory> buffers(new BufferFactory);
    runtime_.add(rt::kClassDeviceInformation, static_cast<rt::IDeviceInformationStatics*>(enumeration.get()));
    // Devices has two interface bases, so the cast names the one that is registered.
    runtime_.add(rt::kClassBluetoothLEDevice, static_cast<rt::IBluetoothLEDeviceStatics*>(le.get()));
    runtime_.add(rt::kClassGattSession, static_cast<rt::IGattSessionStatics*>(sessions.get()));
    runtime_.add(rt::kClassBuffer, static_cast<rt::IBufferFactory*>(buffers.get()));
  }
  FakeSystemRecord record() const override {
    // Returns a copy taken under the lock, so the test can look at it while callbacks on other
    // threads go on counting.
    std::lock_guard lock(shared_->mu);
    return shared_->record;
  }

 private:
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  rt::testing::FakeRuntime runtime_;
  // Must stay declared after runtime_: it is built from it, and as the last member it is destroyed
  // first, while the runtime still exists.
  rt::ScopedRuntime scoped_;
};

}  // namespace

// The fakes' runtime and its scope belong to the returned object, so a test has to keep it for as
// long as the code under test uses them. Both parameters are fixed for its lifetime; a different
// search result needs a new object.
std::unique_ptr<FakeSystemBle> fake_system_ble(std::vector<FakeSystemDevice> devices, bool search_fails) {
  return std::make_unique<Installed>(std::move(devices), search_fails);
}

}  // namespace velkrin::platform::testing
