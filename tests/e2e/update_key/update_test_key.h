#pragma once
// The public half of tests/e2e/update_key/test.key, as the host takes an
// update key (Base64 of the Minisign public-key file). Its secret half is in
// the repository, so only test programs ever hand it to a host.
#include <string_view>

namespace velkrin::testing {

inline constexpr std::string_view kUpdateTestKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMjVBRENFOUYzQjA4NTA1OQpSV1JaVUFnN244NnRKYnlPd3FoaEZ3Sk4zNE9z"
    "MUw5aFVQcVdmRElZc1haR1VwYmhjcXdaQzR2Swo=";

}  // namespace velkrin::testing
