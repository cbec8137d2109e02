#pragma once
// The running process as the system sees it: its number, the arguments it
// was started with and its environment, as UTF-8 text; and the running of a
// system tool with a Windows command line.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/file.h"

namespace velkrin::platform {

// The system's number for this process, unique among running processes
// (not over time). Any thread; cannot fail.
std::uint64_t current_process_id();

// Whether a process with the system's number pid runs now. A process the
// system will not say anything about (another user's, say) counts as
// running; so does a number reused by a newer process. Any thread.
bool process_is_running(std::uint64_t pid);

// How many threads the process has at this moment; 0 when the system cannot
// tell. Any thread.
std::size_t current_thread_count();

// The arguments the process was started with, the program first, each as
// UTF-8 text. argc and argv are main's: Linux hands them over as they are
// (bytes in no set encoding); Windows reads its wide command line instead,
// since main's copies are in the ANSI code page and lose what it cannot
// spell. Main thread, at start.
std::vector<std::string> program_arguments(int argc, char** argv);

// The value of an environment variable as UTF-8 text (Linux: its bytes);
// nullopt when unset. Any thread, but not beside a change to the
// environment.
std::optional<std::string> environment_variable(std::string_view name);

// The name this PC goes by, as UTF-8: Windows' COMPUTERNAME. The Linux
// stand-in takes COMPUTERNAME too when it is set, else the machine's host
// name, so that a test build is not named as a Windows PC. nullopt when
// there is none.
std::optional<std::string> computer_name();

// The folder of the system's own programs as the system reports it
// (Windows: System32), never from an environment variable that the caller
// may have set; nullopt where there is none (every Linux system). Any thread.
std::optional<std::filesystem::path> system_program_folder();

// The arguments a Windows program reads from a command line (the part after
// the program name): white space (space, tab) separates them; double quotes
// group, and "" inside quotes is one quote; 2n backslashes before a quote
// are n backslashes, 2n+1 are n and a literal quote; other backslashes are
// literal. Pure.
std::vector<std::string> split_windows_arguments(std::string_view command_line);

enum class HiddenRunFailure {
  not_started,  // the program could not be started (missing, not runnable)
  timed_out,    // still running at the limit: it was ended
  lost,         // it could not be waited for, or its status not read
};

// Runs program with the arguments of command_line (written as Windows reads
// them; no quoting is added) with no window and standard input, output and
// error connected to nothing; waits for it to end, at most limit, then ends
// it. Gives its exit code. Linux: the arguments are split by
// split_windows_arguments and the program started directly, never through
// a shell. Blocks the calling thread; any thread.
std::expected<int, HiddenRunFailure> run_hidden(const std::filesystem::path& program, std::string_view command_line,
                                                std::chrono::milliseconds limit);

// Starts program detached (no console, not waited for; Windows:
// DETACHED_PROCESS), never through a shell, each argument quoted as Windows
// reads it. held is the caller's open handle on that very file, kept open
// until the start is done so the bytes that run are the bytes it holds (open
// it with keep_writers_out). The child's handles are released at once.
// Linux runs no Windows program: it starts nothing and fails with
// errc::function_not_supported. Any thread.
std::expected<void, std::error_code> start_detached(const File& held, const std::filesystem::path& program,
                                                    const std::vector<std::string>& args);

struct ElevatedRunFailure {
  enum class Kind {
    not_started,  // the start failed or the user declined the administrator prompt
    no_process,   // started, but the system gave no process to wait for
  } kind;
  std::string system_text;  // the system's words for a start that failed
};

// Starts program with administrator rights (the system asks the user) and
// the given parameters, hidden, and waits for it without a time limit. Gives
// its exit code (1 when it cannot be read). Linux has no such prompt: the
// start fails. Blocks the calling thread; never the main thread.
std::expected<int, ElevatedRunFailure> run_elevated(const std::filesystem::path& program,
                                                    std::string_view parameters);

}  // namespace velkrin::platform
