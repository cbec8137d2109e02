#include "platform/testing/user_protect_probe.h"

namespace velkrin::platform::testing {

// DPAPI keeps the login's own key; the folder given to create() is ignored.
bool key_folder_stands_for_a_user() { return false; }

}  // namespace velkrin::platform::testing
