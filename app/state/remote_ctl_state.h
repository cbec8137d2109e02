#pragma once
// Remote control as the user interface keeps it: each phone's permission
// (saved in remote.json) and, under a second lock, the phones whose remote
// control is active now. Never both locks at once. Any thread.
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "app/state/guarded.h"

namespace velkrin::app {

class RemoteCtlState {
 public:
  Guarded<std::map<std::string, bool, std::less<>>> permissions;  // device id -> allowed
  Guarded<std::set<std::string, std::less<>>> active;
  Guarded<std::filesystem::path> path;  // where remote.json lives
};

}  // namespace velkrin::app
