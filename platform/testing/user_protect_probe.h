#pragma once
// What tests of UserProtector users need to know of the system's protection.

namespace velkrin::platform::testing {

// Whether a key folder of its own stands for another user, as in the
// stand-in's model; false where the system keeps one key per login and
// ignores the folder (so a test cannot play a second user). Any thread.
bool key_folder_stands_for_a_user();

}  // namespace velkrin::platform::testing
