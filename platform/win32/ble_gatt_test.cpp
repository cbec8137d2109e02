// The Bluetooth LE adapter under wine, against fakes of the Windows
// Runtime's Bluetooth classes (platform/testing/system_ble_fake.h) that
// answer from scripted devices: the paired-device search, the GATT session
// kept up, uncached lookups, subscriptions, writes, value and link events
// registered and removed, and failures turned into texts.
#include "platform/ble_gatt.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "platform/testing/system_ble_fake.h"

namespace velkrin::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Plays the remote side of a characteristic: the test sets the answers and inspects the writes,
// and send plays an incoming value. The lock covers the writes and the handler, but not the
// answers, which tests change between calls.
class ScriptedCharacteristic final : public GattCharacteristic {
 public:
  std::expected<bool, std::string> subscribe() override { return subscribe_answer; }
  bool write_with_response(Bytes bytes) override {
    std::lock_guard lock(mu);
    writes.push_back(std::move(bytes));
    return accept_writes;
  }
  bool on_value(std::function<void(Bytes)> h) override {
    std::lock_guard lock(mu);
    handler = std::move(h);
    return true;
  }
  void clear_value_handler() override {
    std::lock_guard lock(mu);
    handler = nullptr;
  }
  // The handler is copied and then called outside the lock, so it may call back into this object.
  // The false result lets a test prove that nothing is registered any more.
  bool send(const Bytes& value) {
    std::function<void(Bytes)> h;
    {
      std::lock_guard lock(mu);
      h = handler;
    }
    if (!h) return false;
    h(value);
    return true;
  }
  std::expected<bool, std::string> subscribe_answer = true;
  bool accept_writes = true;
  std::mutex mu;
  std::vector<Bytes> writes;
  std::function<void(Bytes)> handler;
};

class ScriptedService final : public GattService {
 public:
  std::expected<std::shared_ptr<GattCharacteristic>, std::string> characteristic(std::string_view uuid) override {
    // A UUID in failing gives an error and an unknown one gives null, so both outcomes of a lookup
    // can be scripted.
    if (failing.contains(std::string(uuid))) return std::unexpected(std::string("lookup failed"));
    const auto it = characteristics.find(std::string(uuid));
    if (it == characteristics.end()) return nullptr;
    return it->second;
  }
  std::map<std::string, std::shared_ptr<ScriptedCharacteristic>> characteristics;
  std::set<std::string> failing;
};

class ScriptedDevice final : public BleDevice {
 public:
  std::expected<std::shared_ptr<GattService>, std::string> open_service(std::string_view uuid) override {
    // This is a plain text comparison, so the UUID must arrive spelled as in kService, upper case
    // included.
    if (uuid != kService) return nullptr;
    return service;
  }
  bool on_link_lost(std::function<void()> h) override {
    std::lock_guard lock(mu);
    link = std::move(h);
    return true;
  }
  void clear_link_handler() override {
    std::lock_guard lock(mu);
    link = nullptr;
  }
  // Plays the loss of the connection; false means that nobody was listening.
  bool drop() {
    std::function<void()> h;
    {
      std::lock_guard lock(mu);
      h = link;
    }
    if (!h) return false;
    h();
    return true;
  }
  static constexpr std::string_view kService = "7905F431-B5CE-4E99-A40F-4B1E122D00D0";
  std::shared_ptr<ScriptedService> service = std::make_shared<ScriptedService>();
  std::mutex mu;
  std::function<void()> link;
};

constexpr const char* kSource = "9FBF120D-6301-42D9-8C58-25E699A21DBD";
constexpr const char* kControl = "69D1D8F3-45E1-49A8-9821-9BBDFDAAD9D9";

TEST(SystemBle, FindsThePairedDevicesThatOpenByName) {
  auto phone = std::make_shared<ScriptedDevice>();
  auto away = std::make_shared<ScriptedDevice>();
  // The first name holds a two-byte UTF-8 letter, which must survive the trip through the system's
  // UTF-16 strings. The third device has no name and must still be listed.
  auto fake = testing::fake_system_ble({{"Zo\xC3\xAB's iPhone", phone}, {"Speaker", away, false}, {"", phone}});
  auto found = system_ble_adapter()->paired_devices();
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 2u);  // the speaker could not be opened
  EXPECT_EQ((*found)[0].name, "Zo\xC3\xAB's iPhone");
  EXPECT_EQ((*found)[1].name, "");
  // One search was made, and its filter asked for paired devices.
  EXPECT_EQ(fake->record().pairing_states, std::vector<bool>{true});
}

TEST(SystemBle, AFailedSearchIsAnErrorWithTheSystemsCode) {
  // The second argument makes the search itself fail, although a device is scripted.
  auto fake = testing::fake_system_ble({{"iPhone", std::make_shared<ScriptedDevice>()}}, true);
  auto found = system_ble_adapter()->paired_devices();
  ASSERT_FALSE(found);
  // This code is neither of the two with a fixed text, so the message must show it in hexadecimal.
  EXPECT_NE(found.error().find("0x800710DF"), std::string::npos) << found.error();
}

TEST(SystemBle, OpensTheServiceInAKeptSessionAndLooksUpPastTheCache) {
  auto phone = std::make_shared<ScriptedDevice>();
  auto source = std::make_shared<ScriptedCharacteristic>();
  phone->service->characteristics[kSource] = source;
  // kControl is scripted to fail, not to be absent, so its lookup must give an error.
  phone->service->failing.insert(kControl);
  auto fake = testing::fake_system_ble({{"iPhone", phone}});
  auto found = system_ble_adapter()->paired_devices();
  ASSERT_TRUE(found && found->size() == 1);
  auto device = (*found)[0].device;

  // A well-formed UUID that the device does not offer: the call succeeds and holds a null service.
  auto missing = device->open_service("00001800-0000-1000-8000-00805F9B34FB");
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(*missing, nullptr);
  // Refused while parsing, so it opens no session and adds nothing to the counts below.
  auto bad = device->open_service("not a uuid");
  EXPECT_FALSE(bad);

  auto service = device->open_service(ScriptedDevice::kService);
  ASSERT_TRUE(service && *service);
  auto characteristic = (*service)->characteristic(kSource);
  ASSERT_TRUE(characteristic && *characteristic);
  auto absent = (*service)->characteristic("22EAC6E9-24D6-4BB5-BE44-B36ACE7C7BFB");
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_EQ(*absent, nullptr);
  EXPECT_FALSE((*service)->characteristic(kControl));  // the lookup itself failed

  const auto record = fake->record();
  // One session came from the missing service and one from the found service; the malformed UUID
  // added none.
  EXPECT_EQ(record.sessions, 2);
  EXPECT_EQ(record.sessions_maintained, 2);
  // Five lookups reached the system, two for services and three for characteristics, and each
  // asked past the cache.
  EXPECT_EQ(record.cache_modes, (std::vector<int>{1, 1, 1, 1, 1}));
}

TEST(SystemBle, SubscribesWritesAndHearsValuesUntilTheHandlerIsCleared) {
  auto phone = std::make_shared<ScriptedDevice>();
  auto source = std::make_shared<ScriptedCharacteristic>();
  auto control = std::make_shared<ScriptedCharacteristic>();
  phone->service->characteristics[kSource] = source;
  phone->service->characteristics[kControl] = control;
  auto fake = testing::fake_system_ble({{"iPhone", phone}});
  // The adapter is a temporary and is gone after this line; the device must keep working without
  // it.
  auto device = (*system_ble_adapter()->paired_devices())[0].device;
  auto service = *device->open_service(ScriptedDevice::kService);
  auto notifications = *service->characteristic(kSource);
  auto control_point = *service->characteristic(kControl);

  auto subscribed = notifications->subscribe();
  ASSERT_TRUE(subscribed) << subscribed.error();
  EXPECT_TRUE(*subscribed);
  source->subscribe_answer = false;  // the phone refused
  subscribed = notifications->subscribe();
  ASSERT_TRUE(subscribed) << subscribed.error();
  EXPECT_FALSE(*subscribed);
  // The third outcome: the call fails, which must come back as an error and not as a refusal.
  source->subscribe_answer = std::unexpected(std::string("the link dropped"));
  EXPECT_FALSE(notifications->subscribe());

  // The zeros and the 128 would show a write that stops at a zero byte or alters high values.
  const Bytes request{0, 7, 0, 0, 0, 0, 1, 128, 0};
  EXPECT_TRUE(control_point->write_with_response(request));
  control->accept_writes = false;
  EXPECT_FALSE(control_point->write_with_response({1}));
  EXPECT_EQ(control->writes.front(), request);

  // The handler may run on another thread, so the list is filled under a lock.
  std::mutex mu;
  std::vector<Bytes> heard;
  ASSERT_TRUE(notifications->on_value([&](Bytes b) {
    std::lock_guard lock(mu);
    heard.push_back(std::move(b));
  }));
  EXPECT_EQ(fake->record().value_handlers, 1);
  const Bytes added{0, 0x18, 4, 1, 7, 0, 0, 0};
  ASSERT_TRUE(source->send(added));
  // An empty value is still a value: it must reach the handler as an empty vector.
  ASSERT_TRUE(source->send({}));
  notifications->clear_value_handler();
  EXPECT_EQ(fake->record().value_handlers, 0);
  EXPECT_FALSE(source->send(added));  // nothing listens any more
  // Reading without the lock is fine here, because clearing waited for running calls. The last
  // send left no third entry.
  EXPECT_EQ(heard, (std::vector<Bytes>{added, {}}));
}

TEST(SystemBle, OnlyADisconnectedStatusIsALostLink) {
  auto phone = std::make_shared<ScriptedDevice>();
  auto fake = testing::fake_system_ble({{"iPhone", phone}});
  auto device = (*system_ble_adapter()->paired_devices())[0].device;
  ASSERT_TRUE(device->open_service(ScriptedDevice::kService));
  // Atomic because the handler may run on a thread other than the test's.
  std::atomic<int> lost{0};
  // The fake reports the connected status once while registering.
  ASSERT_TRUE(device->on_link_lost([&] { ++lost; }));
  // The connected report made during registration reached the handler object and was filtered out
  // there.
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(fake->record().link_handlers, 1);
  ASSERT_TRUE(phone->drop());
  EXPECT_EQ(lost, 1);
  device->clear_link_handler();
  EXPECT_EQ(fake->record().link_handlers, 0);
  // The registration is gone on the device's side as well, so the drop finds no listener.
  EXPECT_FALSE(phone->drop());
}

TEST(SystemBleOnThisSystem, WithoutTheClassesTheSearchFails) {
  // Wine has no Bluetooth classes: the feature reports Bluetooth off.
  auto found = system_ble_adapter()->paired_devices();
  // No fake is installed in this test, so the answer depends on the machine; where the classes
  // exist there is nothing to check.
  if (found) GTEST_SKIP() << "this system has Bluetooth LE";
  // The exact text is compared, since this is the fixed message for an unsupported system.
  EXPECT_EQ(found.error(), "Bluetooth LE is not available on this system");
}

}  // namespace
}  // namespace velkrin::platform
