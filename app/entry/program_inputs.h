#pragma once
// What the process was given, gathered for run: its arguments, folder and
// environment, the loopback window shell, the switches. The program velkrin
// and the test programs built from it start the same way.
#include <string_view>

#include "app/entry/run.h"
#include "app/shell/loopback_shell.h"

namespace velkrin::app {

// loopback must outlive run; module_digest is the camera module the
// program's install switch accepts (empty: none).
RunInputs program_inputs(int argc, char** argv, shell::LoopbackShell& loopback, std::string_view module_digest);

}  // namespace velkrin::app
