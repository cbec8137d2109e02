// The program velkrin: the entry point gathers what the process was given
// and hands it to run.
#include <algorithm>

#include "app/entry/program_inputs.h"
#include "app/vcam/camera_registration.h"
#include "platform/desktop_shell.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  using namespace velkrin::app;
  // The Windows program is graphical: its printed lines (the window's
  // address, errors) reach a console only when asked for.
  const auto args = velkrin::platform::program_arguments(argc, argv);
  velkrin::platform::attach_console(std::find(args.begin(), args.end(), "--console") != args.end());
  shell::LoopbackShell loopback;
  return run(program_inputs(argc, argv, loopback, shipped_module_digest()));
}
