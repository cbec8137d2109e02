// velkrin for the update tests: the same start, with the test key as the key
// update installers must be signed with (its secret half signs the tests'
// installers). No camera module is built in.
#include "app/entry/program_inputs.h"
#include "tests/e2e/update_key/update_test_key.h"

int main(int argc, char** argv) {
  using namespace velkrin::app;
  shell::LoopbackShell loopback;
  auto inputs = program_inputs(argc, argv, loopback, {});
  inputs.environment.update_public_key = std::string(velkrin::testing::kUpdateTestKey);
  return run(std::move(inputs));
}
