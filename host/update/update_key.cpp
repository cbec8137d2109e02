#include "host/update/update_key.h"

namespace velkrin::host {

std::string_view built_in_update_key() {
  // The maker's key, in every build: test programs hand their own key to
  // the host instead (HostConfig::update_public_key).
  return "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRUUxOEY4QjA1Qjg4NDQwMwpSV1FEUkloYnNQZ1k3cmRWbDRTOUhYdmpobTBvWkhYR0pzWVFVVThyVG4vVHI5TmliRW9uWSttYgo=";
}

}  // namespace velkrin::host
