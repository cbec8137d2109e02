#pragma once
// A fake-shell application built the way run() builds the real one, for
// tests of the handlers: the program's handlers, states and configuration.
#include <memory>
#include <string>
#include <vector>

#include "app/testing/fake_shell.h"

namespace velkrin::app::testing {

// Builds and runs (set-up included) an application on a FakeShell with the
// given command line; gives its runtime.
// A window of the given label and page, the rest at its defaults.
inline platform::WindowConfig window_config(std::string label, std::string page = "index.html") {
  platform::WindowConfig w;
  w.label = std::move(label);
  w.page = std::move(page);
  return w;
}

std::shared_ptr<FakeRuntime> start_fake_app(FakeShell& shell, std::vector<std::string> args = {"velkrin",
                                                                                              "--minimized"});

}  // namespace velkrin::app::testing
