#pragma once
// The public key whose Minisign signatures the program accepts on an
// installer from a phone. Compiled in; nothing at run time replaces it.
#include <string_view>

namespace velkrin::host {

// Base64 of the Minisign public-key file (152 characters). Builds made for
// testing carry the test key instead (a build option, never a setting).
std::string_view built_in_update_key();

}  // namespace velkrin::host
