#pragma once
// Waiting with a time limit for work that has none of its own (joining a
// thread, a stop that joins one): the work runs on a helper thread, and the
// caller goes on once it is done or the limit has passed, whichever comes
// first. Quitting uses it so that no step can keep the program from ending.
#include <chrono>
#include <functional>

namespace velkrin::app {

// Runs work on a new thread and waits for it at most limit. True when it
// finished in time; otherwise it is left to finish on its own (its thread is
// detached). When no thread can be made, work runs on the calling thread.
// Any thread.
bool run_within(std::function<void()> work, std::chrono::milliseconds limit);

// Starts work on a new detached thread and does not wait for it; when no
// thread can be made, work runs on the calling thread.
void run_detached(std::function<void()> work);

}  // namespace velkrin::app
