#pragma once
// The public key whose Minisign signatures the program accepts on an
// installer from a phone. Compiled in; nothing at run time replaces it, and
// no build of the program carries another.
#include <string_view>

namespace velkrin::host {

// Base64 of the Minisign public-key file (152 characters).
std::string_view built_in_update_key();

}  // namespace velkrin::host
