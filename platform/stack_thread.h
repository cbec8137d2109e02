#pragma once
// A one-off thread with a stack of a given size, for work that needs more
// stack than the default thread gives.
#include <cstddef>
#include <expected>
#include <functional>
#include <system_error>

namespace velkrin::platform {

// Runs body on a new thread whose stack holds stack_bytes, and waits until it
// has returned. Fails, without running body, when the thread cannot be
// started. Any thread.
std::expected<void, std::error_code> run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> body);

}  // namespace velkrin::platform
