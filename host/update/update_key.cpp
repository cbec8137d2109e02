#include "host/update/update_key.h"

namespace velkrin::host {

std::string_view built_in_update_key() {
#ifdef VELKRIN_UPDATE_TEST_KEY
  // Its secret half signs the test installers (tests/e2e/update_key).
  return "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMjVBRENFOUYzQjA4NTA1OQpSV1JaVUFnN244NnRKYnlPd3FoaEZ3Sk4zNE9zMUw5aFVQcVdmRElZc1haR1VwYmhjcXdaQzR2Swo=";
#else
  return "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRUUxOEY4QjA1Qjg4NDQwMwpSV1FEUkloYnNQZ1k3cmRWbDRTOUhYdmpobTBvWkhYR0pzWVFVVThyVG4vVHI5TmliRW9uWSttYgo=";
#endif
}

}  // namespace velkrin::host
