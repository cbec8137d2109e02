#pragma once
// The user-interface side's one way to the host, and the plain desktop toast.
// Both may be called from any thread.
#include <memory>
#include <string>

#include "platform/window_shell.h"

namespace velkrin::host {
class Host;
}

namespace velkrin::app {

// A new reference to the running host, or nullptr before host start-up has
// stored it (or when no AppState is registered). The host slot's lock is held
// only to copy the reference; the caller may keep it as long as it likes.
std::shared_ptr<host::Host> running_host(const platform::AppHandle& app);

// Shows one toast through the shell's notification service. A toast that
// cannot be shown (notifications off, no service) is dropped silently: no
// caller acts on it.
void show_toast(const platform::AppHandle& app, std::string title, std::string body);

}  // namespace velkrin::app
