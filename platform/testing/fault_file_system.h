#pragma once
// A failing disk for tests: a FileSystem that hands every call on to another
// one (the real one by default) and fails the steps a test picks, the way a
// full or broken disk would. Code under test takes it where it takes any
// FileSystem&, so no test needs a small mount or special rights.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/file.h"

namespace velkrin::platform::testing {

enum class FileStep { open, read, write, set_length, flush, close, rename, remove };
inline constexpr int kFileSteps = static_cast<int>(FileStep::remove) + 1;

// The error a full disk quota gives on this system (on Windows a quota shows
// as a full disk). is_no_space is true for it. Any thread.
std::error_code quota_exceeded_error();

class FaultFileSystem final : public FileSystem {
 public:
  // Asked before each step with the path it concerns (for a step of an open
  // file, the path it was opened by); an error fails the step with it before
  // the inner system sees it. It may block, as a slow disk does. Called on
  // whichever thread makes the step, possibly on several at once.
  using Fault = std::function<std::error_code(FileStep step, const std::filesystem::path& path)>;

  // inner outlives this object and every file opened through it.
  explicit FaultFileSystem(FileSystem& inner = real_file_system());

  // Replaces the fault (empty: none). Any thread.
  void set_fault(Fault fault);
  // From now on, the n-th step of this kind (counting from 1) fails with ec;
  // every other step passes. Replaces the fault. Any thread.
  void fail_nth(FileStep step, int n, std::error_code ec);
  // From now on writes may add at most `bytes` more bytes in all: the write
  // that crosses the line puts what fits into the file, then fails with
  // errc::no_space_on_device (a disk that fills up in the middle of a write).
  // Cutting a file back gives nothing back; removing a file through this
  // object gives its size back. free_space() answers what is left. nullopt:
  // no limit (free_space() asks the inner system). Any thread.
  void set_space_left(std::optional<std::uint64_t> bytes);
  // How many steps of this kind were asked for so far, failed ones included.
  int count(FileStep step) const;

  std::expected<File, std::error_code> open(const std::filesystem::path& path, const OpenOptions& options) override;
  std::expected<EntryInfo, std::error_code> info(const std::filesystem::path& path, Links links) override;
  std::expected<std::filesystem::path, std::error_code> canonical_path(const std::filesystem::path& path) override;
  std::expected<std::filesystem::path, std::error_code> final_path_name(const std::filesystem::path& path) override;
  std::expected<void, std::error_code> create_folder(const std::filesystem::path& path) override;
  std::expected<void, std::error_code> create_folders(const std::filesystem::path& path) override;
  std::expected<void, std::error_code> create_private_folders(const std::filesystem::path& path) override;
  std::expected<void, std::error_code> rename_replace(const std::filesystem::path& from,
                                                      const std::filesystem::path& to) override;
  // A rename step, as rename_replace is.
  std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                         const std::filesystem::path& to) override;
  std::expected<bool, std::error_code> remove_file(const std::filesystem::path& path) override;
  void mark_hidden(const std::filesystem::path& folder) override;
  std::optional<std::uint64_t> free_space(const std::filesystem::path& folder) override;

  // Shared with every file opened through this object.
  struct State {
    mutable std::mutex mutex;
    Fault fault;                              // guarded by mutex
    std::optional<std::uint64_t> space_left;  // guarded by mutex
    int counts[kFileSteps] = {};              // guarded by mutex
    // Counts the step and asks the fault (outside the lock).
    std::error_code ask(FileStep step, const std::filesystem::path& path);
    // How many of n bytes a write may put down now.
    std::uint64_t take_space(std::uint64_t n);
    // A removed file's bytes, back to the space left when there is a limit.
    void give_space(std::uint64_t n);
  };

 private:
  FileSystem& inner_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velkrin::platform::testing
