/*
 * Plays the phone's side of a Bluetooth LE notification service in memory. A client finds a phone
 * through the adapter, opens its service and gets the phone's own three characteristics. A write
 * to the Control Point runs answer() on the writing thread, which builds a response from the
 * script and sends it in pieces through Data Source before the write returns. Events travel the
 * other way, from announce() through Notification Source. Handlers are copied under a lock and
 * called after it is released, so they may call back into these objects.
 */
#include "app/testing/fake_peripheral.h"

#include <algorithm>

namespace velkrin::app::testing {

namespace {

// Low byte first: 300 (0x012C) becomes 2C 01. Bits above the 16th are lost, so callers keep v
// within 0xFFFF.
void put_le16(Packet& p, std::size_t v) {
  p.push_back(static_cast<std::uint8_t>(v & 0xFF));
  p.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}
void put_le32(Packet& p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The caller makes sure that four bytes exist from at on. Each byte is widened before its shift,
// since a promoted int could overflow at 24 bits.
std::uint32_t le32(const Packet& p, std::size_t at) {
  return static_cast<std::uint32_t>(p[at]) | static_cast<std::uint32_t>(p[at + 1]) << 8 |
         static_cast<std::uint32_t>(p[at + 2]) << 16 | static_cast<std::uint32_t>(p[at + 3]) << 24;
}
// One entry is the id, a two-byte length and the bytes without a terminator: id 1 with "Hi" gives
// 01 02 00 48 69.
void put_attribute(Packet& p, std::uint8_t id, std::string_view value) {
  p.push_back(id);
  put_le16(p, value.size());
  p.insert(p.end(), value.begin(), value.end());
}

}  // namespace

// ---- FakeCharacteristic ----------------------------------------------------

std::expected<bool, std::string> FakeCharacteristic::subscribe() {
  std::lock_guard lock(mu_);
  // A scripted false or error goes back unchanged and leaves the flag as it was. The flag is a
  // record for the test: notify() delivers without looking at it.
  if (subscribe_answer && *subscribe_answer) subscribed_ = true;
  return subscribe_answer;
}

bool FakeCharacteristic::write_with_response(std::vector<std::uint8_t> bytes) {
  std::function<bool(const Packet&)> write;
  {
    std::lock_guard lock(mu_);
    // Recorded before on_write decides, so writes() also lists the writes that were refused.
    writes_.push_back(bytes);
    write = on_write;
  }
  // Called without mu_, since on_write may reach notify() or writes() of this same characteristic,
  // which take it.
  return write ? write(bytes) : true;
}

bool FakeCharacteristic::on_value(std::function<void(std::vector<std::uint8_t>)> handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
  return true;
}

void FakeCharacteristic::clear_value_handler() {
  std::lock_guard lock(mu_);
  handler_ = nullptr;
}

bool FakeCharacteristic::notify(const Packet& value) {
  std::function<void(std::vector<std::uint8_t>)> handler;
  {
    std::lock_guard lock(mu_);
    handler = handler_;
  }
  if (!handler) return false;
  handler(value);
  return true;
}

std::vector<Packet> FakeCharacteristic::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

bool FakeCharacteristic::subscribed() const {
  std::lock_guard lock(mu_);
  return subscribed_;
}

// ---- FakePhone -------------------------------------------------------------

namespace {

class FakeService final : public platform::GattService {
 public:
  explicit FakeService(std::shared_ptr<FakePhone> phone, std::set<std::string> missing)
      : phone_(std::move(phone)), missing_(std::move(missing)) {}
  std::expected<std::shared_ptr<platform::GattCharacteristic>, std::string> characteristic(
      std::string_view uuid) override {
    // Looked up before the known UUIDs, so a listed one comes back as null, not as an error. UUIDs
    // are compared as exact text, upper case included.
    if (missing_.contains(std::string(uuid))) return nullptr;
    if (uuid == "9FBF120D-6301-42D9-8C58-25E699A21DBD") return phone_->notification_source;
    if (uuid == "69D1D8F3-45E1-49A8-9821-9BBDFDAAD9D9") return phone_->control_point;
    if (uuid == "22EAC6E9-24D6-4BB5-BE44-B36ACE7C7BFB") return phone_->data_source;
    return nullptr;
  }

 private:
  // Does not own the phone: open_service() passes a pointer with no owner behind it.
  std::shared_ptr<FakePhone> phone_;
  // A copy from the moment of opening; later changes to the phone's set reach the next opened
  // service.
  std::set<std::string> missing_;
};

}  // namespace

FakePhone::FakePhone()
    : notification_source(std::make_shared<FakeCharacteristic>()),
      control_point(std::make_shared<FakeCharacteristic>()),
      data_source(std::make_shared<FakeCharacteristic>()) {
  // The callback holds a bare this, so the Control Point must not be written once the phone is
  // gone.
  control_point->on_write = [this](const Packet& request) { return answer(request); };
}

std::expected<std::shared_ptr<platform::GattService>, std::string> FakePhone::open_service(std::string_view uuid) {
  std::set<std::string> miss;
  {
    std::lock_guard lock(mu_);
    // Counted before the outcome is known, so failed attempts show in opens() too.
    ++opens_;
    if (open_error) return std::unexpected(*open_error);
    // A service that is not there is a null value; the error is kept for a failed open.
    if (!offers_service || uuid != "7905F431-B5CE-4E99-A40F-4B1E122D00D0") return nullptr;
    miss = missing;
  }
  // The service shares the phone's characteristics; the phone outlives it
  // in every test.
  return std::make_shared<FakeService>(std::shared_ptr<FakePhone>(std::shared_ptr<FakePhone>{}, this),
                                       std::move(miss));
}

bool FakePhone::on_link_lost(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  link_handler_ = std::move(handler);
  return true;
}

void FakePhone::clear_link_handler() {
  std::lock_guard lock(mu_);
  link_handler_ = nullptr;
}

// Replaces what the UID had. It takes the lock answer() reads under, which a direct change to the
// map would not.
void FakePhone::set_notification(std::uint32_t uid, PhoneNotification n) {
  std::lock_guard lock(mu_);
  notifications[uid] = std::move(n);
}

void FakePhone::set_answering(bool on) {
  std::lock_guard lock(mu_);
  answer_requests = on;
}

void FakePhone::refuse_writes_for(std::uint32_t uid) {
  std::lock_guard lock(mu_);
  refuse_uids.insert(uid);
}

bool FakePhone::announce(std::uint8_t event, std::uint8_t flags, std::uint8_t category, std::uint32_t uid) {
  // The category count is fixed at 1. UID 7 with event 0, flags 0 and category 4 gives 00 00 04 01
  // 07 00 00 00. The notification's text is not looked up here, so a test that expects attributes
  // sets them separately.
  Packet p{event, flags, category, 1};
  put_le32(p, uid);
  return notification_source->notify(p);
}

void FakePhone::drop_link() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    handler = link_handler_;
  }
  // The handler stays registered, so a second drop calls it again until clear_link_handler().
  if (handler) handler();
}

std::size_t FakePhone::opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

// Answers a Control Point request as the phone does: Get Notification
// Attributes (0) and Get App Attributes (1) on Data Source; Perform
// Notification Action (2) has no answer.
bool FakePhone::answer(const Packet& request) {
  // Filled under the lock but sent after it: Data Source handlers run on this thread, and one that
  // writes the Control Point again would otherwise block on mu_.
  Packet response;
  {
    std::lock_guard lock(mu_);
    if (request.empty()) return false;
    // Both commands carry a UID in bytes 1 to 4, so the length is checked before le32() reads it.
    if (request[0] == 0 || request[0] == 2) {
      if (request.size() < 5) return false;
      if (refuse_uids.contains(le32(request, 1))) return false;
    }
    // The write succeeds but no data follows. With answering off this covers other commands too,
    // before their format is checked.
    if (!answer_requests || request[0] == 2) return true;
    if (request[0] == 0) {
      const std::uint32_t uid = le32(request, 1);
      const auto it = notifications.find(uid);
      // An unknown UID is accepted in silence; the client sees a good write and no response.
      if (it == notifications.end()) return true;
      const PhoneNotification& n = it->second;
      response.push_back(0);
      put_le32(response, uid);
      // Walks the requested ids from byte 5. With title "Hello", the request 00 07 00 00 00 01 04
      // 00 reads id 1 and maximum 4, and the response is 00 07 00 00 00 01 04 00 followed by
      // "Hell".
      for (std::size_t i = 5; i < request.size();) {
        const std::uint8_t id = request[i++];
        // For ids without a maximum, this keeps the value within the two-byte length field.
        std::size_t max = 0xFFFF;
        if (id == 1 || id == 2 || id == 3) {  // these carry a maximum length
          // A maximum cut short fails the whole write, and the entries built so far are dropped.
          if (i + 2 > request.size()) return false;
          max = request[i] | request[i + 1] << 8;
          i += 2;
        }
        std::string_view value;
        switch (id) {
          case 0: value = n.app_id; break;
          case 1: value = n.title; break;
          case 2: value = n.subtitle; break;
          case 3: value = n.message; break;
          case 5: value = n.date; break;
          case 6: value = n.positive; break;
          case 7: value = n.negative; break;
          // Other ids still get an entry, with length 0, so the response has one entry for each id
          // asked.
          default: break;
        }
        // The cut counts bytes, so it can fall inside a UTF-8 character.
        put_attribute(response, id, value.substr(0, std::min(max, value.size())));
      }
    } else if (request[0] == 1) {
      const auto end = std::find(request.begin() + 1, request.end(), 0);
      if (end == request.end()) return false;
      const std::string app(request.begin() + 1, end);
      // Echoes the command, the app id and its zero byte. The ids after the zero are not read: the
      // answer is attribute 0, with length 0 for an unknown app.
      response.assign(request.begin(), end + 1);
      const auto it = app_names.find(app);
      put_attribute(response, 0, it == app_names.end() ? std::string_view() : std::string_view(it->second));
    } else {
      return false;
    }
  }
  send_data(response);
  return true;
}

void FakePhone::send_data(const Packet& response) {
  // mtu must be above 3, or the loop could not step forward. At 23 a chunk is 20 bytes, so a
  // 45-byte response goes out as 20, 20 and 5.
  const std::size_t chunk = mtu - 3;
  for (std::size_t at = 0; at < response.size(); at += chunk)
    data_source->notify(Packet(response.begin() + at, response.begin() + std::min(response.size(), at + chunk)));
}

// ---- FakeAdapter -----------------------------------------------------------

std::expected<std::vector<platform::PairedBleDevice>, std::string> FakeAdapter::paired_devices() {
  std::lock_guard lock(mu_);
  // Failed searches count as well.
  ++searches_;
  if (search_error) return std::unexpected(*search_error);
  return devices;
}

std::size_t FakeAdapter::searches() const {
  std::lock_guard lock(mu_);
  return searches_;
}

}  // namespace velkrin::app::testing
