#pragma once
// A fake-shell application built the way run() builds the real one, for
// tests of the handlers: the program's handlers, states and configuration.
//
// Every application it starts lives in a home of the test process's own:
// the first start points HOME and the XDG folders at a private temporary
// folder for the rest of the process. The host start-up runs only when the
// environment asks for it, and then on 127.0.0.1 only (discovery and mDNS
// off).
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/setup/startup_environment.h"
#include "app/testing/fake_shell.h"

namespace velkrin::app::testing {

// A window of the given label and page, the rest at its defaults.
inline platform::WindowConfig window_config(std::string label, std::string page = "index.html") {
  platform::WindowConfig w;
  w.label = std::move(label);
  w.page = std::move(page);
  return w;
}

// What a fake application is started with unless a test says otherwise: a
// loopback run on any free session port, logging off, no host start-up.
StartupEnvironment test_environment();

// The private home of this test process (made at the first call).
const std::filesystem::path& private_home();

// Builds and runs (set-up included) an application on a FakeShell with the
// given command line; gives its runtime.
std::shared_ptr<FakeRuntime> start_fake_app(FakeShell& shell,
                                            std::vector<std::string> args = {"velkrin", "--minimized"},
                                            StartupEnvironment environment = test_environment());

}  // namespace velkrin::app::testing
