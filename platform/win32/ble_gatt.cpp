// Bluetooth LE through the Windows Runtime (Windows.Devices.Enumeration,
// Windows.Devices.Bluetooth and its GenericAttributeProfile namespace). The
// classes are activated when asked for, so a Windows without them (or wine)
// fails the search with a text and the feature reports Bluetooth off.
//
// Every call waits for the system at most kBleCallTimeout. Event handlers
// are ours, agile, and hand each event to the caller's handler through a
// slot that clearing empties and waits on.
#include "platform/ble_gatt.h"

#include <windows.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/win32/winrt_abi/async.h"
#include "platform/win32/winrt_abi/devices_bluetooth.h"
#include "platform/win32/winrt_abi/devices_enumeration.h"
#include "platform/win32/winrt_abi/object.h"
#include "platform/win32/winrt_abi/runtime.h"

namespace velkrin::platform {

namespace {

namespace rt = win32::winrt;
using rt::Ref;

// Two conditions get a fixed text that a user can read; other codes go through hresult_text, which
// carries the system's own code.
std::string failure(HRESULT hr) {
  if (rt::is_unsupported(hr)) return "Bluetooth LE is not available on this system";
  if (hr == rt::kAsyncTimedOut) return "Bluetooth did not answer in time";
  return rt::hresult_text(hr);
}

std::unexpected<std::string> fail(HRESULT hr) { return std::unexpected(failure(hr)); }

// "7905F431-B5CE-4E99-A40F-4B1E122D00D0", any case.
std::optional<GUID> parse_uuid(std::string_view text) {
  // The length and the four dashes fix the 8-4-4-4-12 layout, so a UUID in braces (38 characters)
  // is refused here.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return std::nullopt;
  }
  std::uint8_t bytes[16];
  std::size_t at = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '-') continue;
    const auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nibble(text[i]), lo = i + 1 < text.size() ? nibble(text[i + 1]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make one byte: '7' and '9' give 7 << 4 | 9 = 0x79. The extra ++i below steps over
    // the second digit, and the loop's own step goes on to the next pair.
    bytes[at++] = static_cast<std::uint8_t>(hi << 4 | lo);
    ++i;
  }
  GUID g{};
  // The first three fields are integers, stored low byte first on Windows, so they are built by
  // shifting instead of copied: 79 05 F4 31 becomes 0x7905F431. Data4 is a plain byte array and
  // keeps the order of the text.
  g.Data1 = (DWORD{bytes[0]} << 24) | (DWORD{bytes[1]} << 16) | (DWORD{bytes[2]} << 8) | bytes[3];
  g.Data2 = static_cast<WORD>(bytes[4] << 8 | bytes[5]);
  g.Data3 = static_cast<WORD>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
  return g;
}

// One caller's handler at a time; clearing waits for a running call.
template <typename... Args>
class Slot {
 public:
  // Called before the event is registered, so the first event already finds the handler.
  void set(std::function<void(Args...)> fn) {
    std::lock_guard lock(mu_);
    fn_ = std::move(fn);
  }
  // The handler is copied under the lock but runs outside it, so a slow handler does not block
  // other events or set. running_ goes up in the same locked section as the copy; otherwise clear
  // could see zero and return while a call was about to start.
  void call(Args... args) {
    std::function<void(Args...)> fn;
    {
      std::lock_guard lock(mu_);
      if (!fn_) return;
      fn = fn_;
      ++running_;
    }
    fn(std::move(args)...);
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    // Wakes a clear that waits for the count to reach zero. The slot is still alive here, because
    // the event handler making this call shares its ownership.
    done_.notify_all();
  }
  // Emptying fn_ first makes later calls return at once, so the count can only fall while this
  // waits. After the return no call is running and none will start until set is used again. A
  // handler must not clear its own slot: its running call would keep the count above zero and the
  // wait would not end.
  void clear() {
    std::unique_lock lock(mu_);
    fn_ = nullptr;
    done_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable done_;
  std::function<void(Args...)> fn_;  // guarded by mu_
  int running_ = 0;                  // guarded by mu_
};

using ValueSlot = Slot<std::vector<std::uint8_t>>;
using LinkSlot = Slot<>;

// A null buffer is an empty value, not an error; nullopt means that the bytes could not be read.
std::optional<std::vector<std::uint8_t>> bytes_of(rt::IBuffer* buffer) {
  if (buffer == nullptr) return std::vector<std::uint8_t>{};
  UINT32 length = 0;
  Ref<rt::IBufferByteAccess> access;
  BYTE* data = nullptr;
  if (FAILED(buffer->get_Length(&length)) ||
      FAILED(buffer->QueryInterface(rt::kIidBufferByteAccess, access.put_void())) || !access ||
      FAILED(access->Buffer(&data)) || (data == nullptr && length > 0)) {
    return std::nullopt;
  }
  // The pointer belongs to the buffer, so the bytes are copied out before the buffer can be
  // released.
  return std::vector<std::uint8_t>(data, data + length);
}

// hr carries the first failure through the chain: each step runs only if those before it
// succeeded, and out is usable only when the result is a success.
HRESULT buffer_of(const std::vector<std::uint8_t>& bytes, Ref<rt::IBuffer>& out) {
  Ref<rt::IBufferFactory> factory;
  HRESULT hr = rt::runtime().activation_factory(rt::kClassBuffer, rt::kIidBufferFactory, factory.put_void());
  if (SUCCEEDED(hr)) hr = factory->Create(static_cast<UINT32>(bytes.size()), out.put());
  Ref<rt::IBufferByteAccess> access;
  BYTE* data = nullptr;
  if (SUCCEEDED(hr)) hr = out.as(rt::kIidBufferByteAccess, access);
  if (SUCCEEDED(hr)) hr = access->Buffer(&data);
  if (SUCCEEDED(hr) && data == nullptr && !bytes.empty()) hr = E_POINTER;
  if (SUCCEEDED(hr) && !bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  // Create sets only the capacity, and a new buffer has length 0. Without this line the bytes
  // would be in place but the write would send none of them.
  if (SUCCEEDED(hr)) hr = out->put_Length(static_cast<UINT32>(bytes.size()));
  return hr;
}

// Shares ownership of the slot, so an event that the system delivers after the handler was cleared
// finds an empty slot instead of freed memory.
class ValueHandler final : public rt::Object<rt::IValueChangedHandler> {
 public:
  explicit ValueHandler(std::shared_ptr<ValueSlot> slot)
      : rt::Object<rt::IValueChangedHandler>({rt::ValueChangedHandlerOf::handler}), slot_(std::move(slot)) {}
  HRESULT STDMETHODCALLTYPE Invoke(rt::IGattCharacteristic*, rt::IGattValueChangedEventArgs* args) override {
    Ref<rt::IBuffer> value;
    if (args == nullptr || FAILED(args->get_CharacteristicValue(value.put()))) return S_OK;
    // A value that cannot be read is dropped, while an empty one is passed on as an empty vector.
    // The system gets S_OK either way.
    if (auto bytes = bytes_of(value.get())) slot_->call(std::move(*bytes));
    return S_OK;
  }

 private:
  std::shared_ptr<ValueSlot> slot_;
};

// Turns connection status events into link-lost calls. The event fires for both directions, so the
// status is read from the device and a change to connected is ignored.
class LinkHandler final : public rt::Object<rt::IConnectionStatusHandler> {
 public:
  explicit LinkHandler(std::shared_ptr<LinkSlot> slot)
      : rt::Object<rt::IConnectionStatusHandler>({rt::ConnectionStatusHandlerOf::handler}), slot_(std::move(slot)) {}
  HRESULT STDMETHODCALLTYPE Invoke(rt::IBluetoothLEDevice* device, IInspectable*) override {
    INT32 status = rt::kBluetoothConnected;
    // A failed read is no loss of the link.
    if (device != nullptr && SUCCEEDED(device->get_ConnectionStatus(&status)) &&
        status == rt::kBluetoothDisconnected) {
      slot_->call();
    }
    return S_OK;
  }

 private:
  std::shared_ptr<LinkSlot> slot_;
};

// What keeps the link up: the GATT session and the service, shared by
// everything taken from the service.
struct Link {
  // MaintainConnection, set in open_service, works only while the session object lives, so
  // dropping the last Link gives up the hold on the connection.
  Ref<rt::IGattSession> session;
  Ref<rt::IGattDeviceService> service;
};

class RuntimeCharacteristic final : public GattCharacteristic {
 public:
  RuntimeCharacteristic(Ref<rt::IGattCharacteristic> c, std::shared_ptr<Link> link)
      : c_(std::move(c)), link_(std::move(link)) {}
  // Unregisters and waits for a running callback, so the handler is not called once the object is
  // gone. For that reason the last reference must not be dropped from inside the handler.
  ~RuntimeCharacteristic() override { clear_value_handler(); }

  // Has three outcomes: an error text when the call failed or timed out, false when it completed
  // but the status was not success, and true when notifications are on. It only asks the device to
  // send; on_value is what delivers the values to a handler.
  std::expected<bool, std::string> subscribe() override {
    Ref<rt::IAsyncOperation<rt::GattStatusOperation>> writing;
    HRESULT hr = c_->WriteClientCharacteristicConfigurationDescriptorAsync(rt::kGattNotify, writing.put());
    INT32 status = -1;
    if (SUCCEEDED(hr)) hr = rt::await(writing.get(), kBleCallTimeout, &status);
    if (FAILED(hr)) return fail(hr);
    return status == rt::kGattSuccess;
  }

  // Unlike subscribe, this folds each kind of failure into false: no buffer, no answer in time, or
  // a refusal by the device.
  bool write_with_response(std::vector<std::uint8_t> bytes) override {
    Ref<rt::IBuffer> buffer;
    HRESULT hr = buffer_of(bytes, buffer);
    Ref<rt::IAsyncOperation<rt::GattStatusOperation>> writing;
    if (SUCCEEDED(hr)) hr = c_->WriteValueWithOptionAsync(buffer.get(), rt::kGattWriteWithResponse, writing.put());
    INT32 status = -1;
    if (SUCCEEDED(hr)) hr = rt::await(writing.get(), kBleCallTimeout, &status);
    return SUCCEEDED(hr) && status == rt::kGattSuccess;
  }

  bool on_value(std::function<void(std::vector<std::uint8_t>)> handler) override {
    // The old registration goes first, so at most one handler hears the values. If the new
    // registration then fails, no handler is left.
    clear_value_handler();
    auto slot = std::make_shared<ValueSlot>();
    slot->set(std::move(handler));
    Ref<rt::IValueChangedHandler> events(new ValueHandler(slot));
    EventRegistrationToken token{};
    // The slot and token are stored only after this succeeds, so a token in token_ stands for a
    // live registration. mu_ is not held during the call, so an event raised from within it cannot
    // block on this object.
    if (FAILED(c_->add_ValueChanged(events.get(), &token))) return false;
    std::lock_guard lock(mu_);
    slot_ = std::move(slot);
    token_ = token;
    return true;
  }

  void clear_value_handler() override {
    std::shared_ptr<ValueSlot> slot;
    std::optional<EventRegistrationToken> token;
    {
      // Taking both out under the lock means that two threads clearing at once cannot remove the
      // same token twice. The slow part follows outside the lock.
      std::lock_guard lock(mu_);
      slot = std::exchange(slot_, nullptr);
      token = std::exchange(token_, std::nullopt);
    }
    // Removal comes before the wait: it stops new events at the source, then slot->clear waits for
    // those already running. The result is ignored, since an emptied slot silences the handler
    // even if the removal fails.
    if (token) (void)c_->remove_ValueChanged(*token);
    if (slot) slot->clear();
  }

 private:
  Ref<rt::IGattCharacteristic> c_;
  std::shared_ptr<Link> link_;
  std::mutex mu_;
  std::shared_ptr<ValueSlot> slot_;              // guarded by mu_
  std::optional<EventRegistrationToken> token_;  // guarded by mu_
};

class RuntimeService final : public GattService {
 public:
  explicit RuntimeService(std::shared_ptr<Link> link) : link_(std::move(link)) {}

  // A null pointer in a successful result means the service has no such characteristic; an error
  // means the lookup itself failed.
  std::expected<std::shared_ptr<GattCharacteristic>, std::string> characteristic(std::string_view uuid) override {
    const auto id = parse_uuid(uuid);
    if (!id) return std::unexpected(std::string("not a UUID: ") + std::string(uuid));
    Ref<rt::IGattDeviceService3> service;
    HRESULT hr = link_->service.as(rt::kIidGattDeviceService3, service);
    Ref<rt::IAsyncOperation<rt::GattCharacteristicsResultOperation>> finding;
    // Uncached makes Windows ask the device instead of answering from what it stored earlier,
    // which may be out of date.
    if (SUCCEEDED(hr)) hr = service->GetCharacteristicsForUuidWithCacheModeAsync(*id, rt::kBluetoothUncached,
                                                                                 finding.put());
    Ref<rt::IGattCharacteristicsResult> result;
    if (SUCCEEDED(hr)) hr = rt::await(finding.get(), kBleCallTimeout, result.put());
    // An operation can complete without a result object, so null is turned into a failure before
    // it is used.
    if (SUCCEEDED(hr) && !result) hr = E_POINTER;
    INT32 status = -1;
    if (SUCCEEDED(hr)) hr = result->get_Status(&status);
    if (FAILED(hr)) return fail(hr);
    if (status != rt::kGattSuccess) return nullptr;
    Ref<rt::IVectorView<rt::GattCharacteristicVectorOf>> list;
    UINT32 size = 0;
    Ref<rt::IGattCharacteristic> first;
    hr = result->get_Characteristics(list.put());
    if (SUCCEEDED(hr) && list) hr = list->get_Size(&size);
    // Several characteristics may share a UUID; the first is taken. An empty list leaves first
    // null, which is reported below as not found.
    if (SUCCEEDED(hr) && list && size > 0) hr = list->GetAt(0, first.put());
    if (FAILED(hr)) return fail(hr);
    if (!first) return nullptr;
    // Handing on link_ keeps the session and the service alive for the characteristic even after
    // this RuntimeService is gone.
    return std::make_shared<RuntimeCharacteristic>(std::move(first), link_);
  }

 private:
  std::shared_ptr<Link> link_;
};

class RuntimeDevice final : public BleDevice {
 public:
  explicit RuntimeDevice(Ref<rt::IBluetoothLEDevice> device) : device_(std::move(device)) {}
  ~RuntimeDevice() override { clear_link_handler(); }

  // Opens a session for the device, asks it to hold the connection, then looks up the service.
  // Null in a successful result means that the device did not offer the service; a malformed UUID
  // is refused before the system is called.
  std::expected<std::shared_ptr<GattService>, std::string> open_service(std::string_view uuid) override {
    const auto id = parse_uuid(uuid);
    if (!id) return std::unexpected(std::string("not a UUID: ") + std::string(uuid));
    // The link stays local until the end, so each early return drops the session with it and a
    // failed attempt holds no connection.
    auto link = std::make_shared<Link>();
    Ref<rt::IBluetoothLEDevice4> device4;
    // The session is opened by device id, which this later interface provides. If the system's
    // object lacks the interface, the query fails and so does the call.
    HRESULT hr = device_.as(rt::kIidBluetoothLEDevice4, device4);
    Ref<rt::IBluetoothDeviceId> device_id;
    if (SUCCEEDED(hr)) hr = device4->get_BluetoothDeviceId(device_id.put());
    Ref<rt::IGattSessionStatics> sessions;
    if (SUCCEEDED(hr)) {
      hr = rt::runtime().activation_factory(rt::kClassGattSession, rt::kIidGattSessionStatics, sessions.put_void());
    }
    Ref<rt::IAsyncOperation<rt::GattSessionOperation>> opening;
    if (SUCCEEDED(hr)) hr = sessions->FromDeviceIdAsync(device_id.get(), opening.put());
    if (SUCCEEDED(hr)) hr = rt::await(opening.get(), kBleCallTimeout, link->session.put());
    if (SUCCEEDED(hr) && !link->session) hr = E_POINTER;
    // Set before the lookup, so the connection is already being held when the device is asked for
    // its services.
    if (SUCCEEDED(hr)) hr = link->session->put_MaintainConnection(true);
    Ref<rt::IBluetoothLEDevice3> device3;
    if (SUCCEEDED(hr)) hr = device_.as(rt::kIidBluetoothLEDevice3, device3);
    Ref<rt::IAsyncOperation<rt::GattDeviceServicesResultOperation>> finding;
    if (SUCCEEDED(hr)) hr = device3->GetGattServicesForUuidWithCacheModeAsync(*id, rt::kBluetoothUncached,
                                                                             finding.put());
    Ref<rt::IGattDeviceServicesResult> result;
    if (SUCCEEDED(hr)) hr = rt::await(finding.get(), kBleCallTimeout, result.put());
    if (SUCCEEDED(hr) && !result) hr = E_POINTER;
    INT32 status = -1;
    if (SUCCEEDED(hr)) hr = result->get_Status(&status);
    if (FAILED(hr)) return fail(hr);
    if (status != rt::kGattSuccess) return nullptr;
    Ref<rt::IVectorView<rt::GattDeviceServiceVectorOf>> list;
    UINT32 size = 0;
    hr = result->get_Services(list.put());
    if (SUCCEEDED(hr) && list) hr = list->get_Size(&size);
    if (SUCCEEDED(hr) && list && size > 0) hr = list->GetAt(0, link->service.put());
    if (FAILED(hr)) return fail(hr);
    if (!link->service) return nullptr;
    return std::make_shared<RuntimeService>(std::move(link));
  }

  // Follows the same steps as on_value. The system may report a status while the registration is
  // still running, so the slot is filled before it and mu_ is taken only after it.
  bool on_link_lost(std::function<void()> handler) override {
    clear_link_handler();
    auto slot = std::make_shared<LinkSlot>();
    slot->set(std::move(handler));
    Ref<rt::IConnectionStatusHandler> events(new LinkHandler(slot));
    EventRegistrationToken token{};
    if (FAILED(device_->add_ConnectionStatusChanged(events.get(), &token))) return false;
    std::lock_guard lock(mu_);
    slot_ = std::move(slot);
    token_ = token;
    return true;
  }

  void clear_link_handler() override {
    std::shared_ptr<LinkSlot> slot;
    std::optional<EventRegistrationToken> token;
    {
      std::lock_guard lock(mu_);
      slot = std::exchange(slot_, nullptr);
      token = std::exchange(token_, std::nullopt);
    }
    if (token) (void)device_->remove_ConnectionStatusChanged(*token);
    if (slot) slot->clear();
  }

 private:
  Ref<rt::IBluetoothLEDevice> device_;
  std::mutex mu_;
  std::shared_ptr<LinkSlot> slot_;               // guarded by mu_
  std::optional<EventRegistrationToken> token_;  // guarded by mu_
};

class RuntimeAdapter final : public BleAdapter {
 public:
  // Finds the paired devices, then opens each in turn. Two interfaces of one class are needed: one
  // makes the search filter, the other opens a device by its id.
  std::expected<std::vector<PairedBleDevice>, std::string> paired_devices() override {
    Ref<rt::IBluetoothLEDeviceStatics2> selectors;
    HRESULT hr = rt::runtime().activation_factory(rt::kClassBluetoothLEDevice, rt::kIidBluetoothLEDeviceStatics2,
                                                  selectors.put_void());
    Ref<rt::IBluetoothLEDeviceStatics> devices;
    if (SUCCEEDED(hr)) {
      hr = rt::runtime().activation_factory(rt::kClassBluetoothLEDevice, rt::kIidBluetoothLEDeviceStatics,
                                            devices.put_void());
    }
    rt::HString selector;
    // The filter is a query string built by the system; true asks for paired devices, whether or
    // not they are connected.
    if (SUCCEEDED(hr)) hr = selectors->GetDeviceSelectorFromPairingState(true, selector.put());
    Ref<rt::IDeviceInformationStatics> information;
    if (SUCCEEDED(hr)) {
      hr = rt::runtime().activation_factory(rt::kClassDeviceInformation, rt::kIidDeviceInformationStatics,
                                            information.put_void());
    }
    Ref<rt::IAsyncOperation<rt::DeviceInformationCollectionOperation>> finding;
    if (SUCCEEDED(hr)) hr = information->FindAllAsyncAqsFilter(selector.get(), finding.put());
    Ref<rt::IDeviceInformationVector> list;
    if (SUCCEEDED(hr)) hr = rt::await(finding.get(), kBleCallTimeout, list.put());
    if (SUCCEEDED(hr) && !list) hr = E_POINTER;
    UINT32 size = 0;
    if (SUCCEEDED(hr)) hr = list->get_Size(&size);
    if (FAILED(hr)) return fail(hr);
    std::vector<PairedBleDevice> found;
    for (UINT32 i = 0; i < size; ++i) {
      Ref<rt::IDeviceInformation> info;
      rt::HString id;
      // A failure in this part, before the wait, ends the whole search with an error, even if
      // earlier devices were already opened.
      hr = list->GetAt(i, info.put());
      if (SUCCEEDED(hr) && !info) hr = E_POINTER;
      if (SUCCEEDED(hr)) hr = info->get_Id(id.put());
      Ref<rt::IAsyncOperation<rt::BluetoothLEDeviceOperation>> opening;
      if (SUCCEEDED(hr)) hr = devices->FromIdAsync(id.get(), opening.put());
      if (FAILED(hr)) return fail(hr);
      // A device that cannot be opened is left out.
      Ref<rt::IBluetoothLEDevice> device;
      // Each wait has its own time limit, so with several devices that do not answer the search
      // can take that many times kBleCallTimeout.
      if (FAILED(rt::await(opening.get(), kBleCallTimeout, device.put())) || !device) continue;
      rt::HString name;
      PairedBleDevice paired;
      // A name that cannot be read is no reason to drop the device; it is listed with the name
      // left empty.
      if (SUCCEEDED(info->get_Name(name.put()))) paired.name = rt::utf8_of(name.get());
      paired.device = std::make_shared<RuntimeDevice>(std::move(device));
      found.push_back(std::move(paired));
    }
    return found;
  }
};

}  // namespace

std::shared_ptr<BleAdapter> system_ble_adapter() {
  // The notification thread never enters COM itself, and the system's
  // event threads call our handlers: both join the process's apartment.
  rt::keep_multithreaded_apartment();
  // The adapter holds no state of its own, so each call can make a new one.
  return std::make_shared<RuntimeAdapter>();
}

}  // namespace velkrin::platform
