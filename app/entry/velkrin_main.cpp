// The program velkrin: the entry point gathers what the process was given
// and hands it to run.
#include "app/entry/program_inputs.h"
#include "app/vcam/camera_registration.h"

int main(int argc, char** argv) {
  using namespace velkrin::app;
  shell::LoopbackShell loopback;
  return run(program_inputs(argc, argv, loopback, shipped_module_digest()));
}
