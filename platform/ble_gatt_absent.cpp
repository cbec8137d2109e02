// Linux here has no Bluetooth stack it can reach (see ble_gatt.h): the
// feature reports no adapter rather than pretending to search.
#include "platform/ble_gatt.h"

namespace velkrin::platform {

std::shared_ptr<BleAdapter> system_ble_adapter() { return nullptr; }

}  // namespace velkrin::platform
