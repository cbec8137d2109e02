/*
 * Reports, as a constant, that a key folder stands for a user here.
 */
#include "platform/testing/user_protect_probe.h"

namespace velkrin::platform::testing {

bool key_folder_stands_for_a_user() { return true; }

}  // namespace velkrin::platform::testing
