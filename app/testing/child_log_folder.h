#pragma once
// The log folder of a death test's child process, which ends the way the
// program does (std::_Exit) and so can be checked only from its parent.
//
// The child is a new run of the test program (the "threadsafe" style, and
// every death test on Windows): it runs the test's body from the start and
// cannot see the parent's temporary folder, so the folder's name goes to it
// in the environment. In the child the object finds the name there and makes
// no folder of its own.
//
// keep_writer_behind() makes a line's way to the file depend on the writer
// being given time: from its call until the process ends, a thread of its
// own logs filler lines so that about `ahead` of them always wait in the
// writer's queue (judged by the size of the file). A line logged meanwhile
// is written only once the writer has taken those before it.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "core/log/log.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/testing/environment.h"
#include "platform/testing/temp_dir.h"

namespace velkrin::app::testing {

class ChildLogFolder {
 public:
  ChildLogFolder() {
    if (auto inherited = platform::environment_variable(kVariable)) {
      path_ = platform::path_from_utf8(*inherited);
      return;
    }
    temp_.emplace("velkrin_child_log");
    path_ = temp_->path() / "logs";
    platform::testing::set_environment_variable(kVariable, platform::path_utf8(path_));
  }
  ~ChildLogFolder() {
    if (temp_) platform::testing::set_environment_variable(kVariable, std::nullopt);
  }
  ChildLogFolder(const ChildLogFolder&) = delete;
  ChildLogFolder& operator=(const ChildLogFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Today's log file as the child left it.
  std::string todays_text() const {
    return platform::testing::read_file(path_ / log::daily_file_name(std::chrono::system_clock::now()));
  }

  // In the child, with the log writing into path(). Gives a flag that is
  // set once `ahead` lines wait; the threads are never joined (the process
  // ends under them). Several threads log: one alone may log no faster than
  // the writer writes.
  std::shared_ptr<std::atomic<bool>> keep_writer_behind(std::uint64_t ahead,
                                                        std::chrono::milliseconds after = {}) const {
    struct Shared {
      std::filesystem::path file;
      std::uint64_t ahead = 0;
      std::uint64_t line = 0;
      std::atomic<std::uint64_t> queued{0};
    };
    // Every filler line has the same length: a fixed-width count.
    const auto filler = [](std::uint64_t k) { return fmt::format("{:012}", k); };
    auto shared = std::make_shared<Shared>();
    shared->file = path_ / log::daily_file_name(std::chrono::system_clock::now());
    shared->ahead = ahead;
    shared->line = log::format_line(std::chrono::system_clock::now(), log::Level::info, log::kDefaultTarget,
                                    "filler", {{"k", filler(0)}})
                       .size() +
                   1;
    auto behind = std::make_shared<std::atomic<bool>>(false);
    for (int t = 0; t < 4; ++t) {
      std::thread([shared, behind, filler, after] {
        std::this_thread::sleep_for(after);
        for (;;) {
          std::error_code ec;
          const std::uint64_t size = std::filesystem::file_size(shared->file, ec);
          const std::uint64_t written = ec ? 0 : size / shared->line;
          for (std::uint64_t k = shared->queued.load(); k < written + shared->ahead; k = shared->queued.load()) {
            if (shared->queued.compare_exchange_weak(k, k + 1)) log::info("filler", {{"k", filler(k)}});
          }
          if (shared->queued.load() >= written + shared->ahead) behind->store(true);
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }).detach();
    }
    return behind;
  }

 private:
  static constexpr const char* kVariable = "VELKRIN_TEST_CHILD_LOG_DIR";
  std::optional<platform::testing::TempDir> temp_;
  std::filesystem::path path_;
};

}  // namespace velkrin::app::testing
