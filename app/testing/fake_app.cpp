#include "app/testing/fake_app.h"

#include <sstream>

#include "app/entry/run.h"

namespace velkrin::app::testing {

std::shared_ptr<FakeRuntime> start_fake_app(FakeShell& shell, std::vector<std::string> args) {
  std::ostringstream err;
  run(RunInputs{std::move(args), std::nullopt, "/", &shell, standing_switch_bodies(),
                [] { return build_application_context(AssetTable::embedded()); }, &err});
  return shell.runtime();
}

}  // namespace velkrin::app::testing
