/*
 * Wraps a file system so that chosen steps fail and writes can run out of room, while the
 * remaining calls go straight to the inner system. One State object, shared by the wrapper and the
 * files opened through it, holds the fault, the space left and the step counts, so a change
 * reaches files that are already open. A step first goes through State::ask, which counts it and
 * lets the fault refuse it; the inner call follows if the fault passes it. Writes also draw on the
 * space left, and removing a file adds to it.
 */
#include "platform/testing/fault_file_system.h"

#include <algorithm>
#include <atomic>

namespace velkrin::platform::testing {

namespace {

// T has to be named at the call, since an error code alone does not say which expected type it
// belongs to.
template <typename T>
std::expected<T, std::error_code> failed(std::error_code ec) {
  return std::unexpected(ec);
}

// An open file whose read, write, set_length, flush and close steps ask the shared state first,
// under the path it was opened by. Seeking, reading info and setting the time are neither counted
// nor failed. Holding state_ by shared_ptr keeps the state alive for as long as the file needs it.
class FaultFile final : public OpenFile {
 public:
  FaultFile(File inner, std::filesystem::path path, std::shared_ptr<FaultFileSystem::State> state)
      : inner_(std::move(inner)), path_(std::move(path)), state_(std::move(state)) {}

  std::expected<std::size_t, std::error_code> read_some(std::span<std::uint8_t> out) override {
    if (auto ec = state_->ask(FileStep::read, path_)) return failed<std::size_t>(ec);
    return inner_.read_some(out);
  }
  std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    if (auto ec = state_->ask(FileStep::read, path_)) return failed<std::size_t>(ec);
    return inner_.read_at(offset, out);
  }
  std::expected<void, std::error_code> write_all(std::span<const std::uint8_t> bytes) override {
    if (auto ec = state_->ask(FileStep::write, path_)) return failed<void>(ec);
    // Room is taken before the write. With 6 bytes left, a 4-byte write leaves 2; the next 4-byte
    // write gets fits = 2, puts 2 bytes down and then reports no space. An empty write still
    // succeeds at 0 left, because fits equals its size.
    const auto fits = static_cast<std::size_t>(state_->take_space(bytes.size()));
    if (auto w = inner_.write_all(bytes.first(fits)); !w) return w;
    if (fits < bytes.size()) return failed<void>(std::make_error_code(std::errc::no_space_on_device));
    return {};
  }
  std::expected<void, std::error_code> seek(std::uint64_t offset) override { return inner_.seek(offset); }
  std::expected<void, std::error_code> set_length(std::uint64_t length) override {
    // A length change does not touch the space left, whether it grows or shrinks the file.
    if (auto ec = state_->ask(FileStep::set_length, path_)) return failed<void>(ec);
    return inner_.set_length(length);
  }
  std::expected<void, std::error_code> flush_to_disk() override {
    if (auto ec = state_->ask(FileStep::flush, path_)) return failed<void>(ec);
    return inner_.flush_to_disk();
  }
  std::expected<EntryInfo, std::error_code> info() const override { return inner_.info(); }
  std::expected<void, std::error_code> set_mtime_ms(std::int64_t ms) override { return inner_.set_mtime_ms(ms); }
  std::expected<void, std::error_code> close() override {
    // The file is closed whatever the fault says, as a real close does.
    const auto ec = state_->ask(FileStep::close, path_);
    // Runs even when the fault gave an error, so a failed close leaves no inner file open; the
    // fault's error then wins over the inner result.
    auto closed = inner_.close();
    if (ec) return failed<void>(ec);
    return closed;
  }

 private:
  File inner_;
  std::filesystem::path path_;
  std::shared_ptr<FaultFileSystem::State> state_;
};

}  // namespace

std::error_code FaultFileSystem::State::ask(FileStep step, const std::filesystem::path& path) {
  Fault f;
  {
    // The fault is copied under the lock and called after it is released. A fault that blocks
    // therefore does not hold up other threads' steps, and one that calls count() or set_fault()
    // does not deadlock on the mutex.
    std::lock_guard lock(mutex);
    ++counts[static_cast<int>(step)];
    f = fault;
  }
  return f ? f(step, path) : std::error_code{};
}

std::uint64_t FaultFileSystem::State::take_space(std::uint64_t n) {
  std::lock_guard lock(mutex);
  if (!space_left) return n;
  // Reading and lowering the space under one lock keeps two writers from being given the same
  // bytes.
  const std::uint64_t fits = std::min(n, *space_left);
  *space_left -= fits;
  return fits;
}

void FaultFileSystem::State::give_space(std::uint64_t n) {
  std::lock_guard lock(mutex);
  // Without a limit there is nothing to add to; adding must not turn "no limit" into a number.
  if (space_left) *space_left += n;
}

FaultFileSystem::FaultFileSystem(FileSystem& inner) : inner_(inner) {}

void FaultFileSystem::set_fault(Fault fault) {
  std::lock_guard lock(state_->mutex);
  state_->fault = std::move(fault);
}

void FaultFileSystem::fail_nth(FileStep step, int n, std::error_code ec) {
  // ask() copies the fault for each step, so the counter sits behind a shared_ptr: a counter held
  // by value would start again from 0 in each copy. It is atomic because steps may come from
  // several threads at once.
  auto seen = std::make_shared<std::atomic<int>>(0);
  set_fault([=](FileStep s, const std::filesystem::path&) -> std::error_code {
    // The kind is tested first, so other steps do not move the counter. For n = 2 the first
    // matching step makes 0 + 1, which passes, the second makes 1 + 1 and fails, and later ones
    // pass again. Counting starts at this fault's installation, independent of count().
    if (s == step && seen->fetch_add(1) + 1 == n) return ec;
    return {};
  });
}

void FaultFileSystem::set_space_left(std::optional<std::uint64_t> bytes) {
  std::lock_guard lock(state_->mutex);
  state_->space_left = bytes;
}

int FaultFileSystem::count(FileStep step) const {
  std::lock_guard lock(state_->mutex);
  return state_->counts[static_cast<int>(step)];
}

std::expected<File, std::error_code> FaultFileSystem::open(const std::filesystem::path& path,
                                                           const OpenOptions& options) {
  if (auto ec = state_->ask(FileStep::open, path)) return std::unexpected(ec);
  auto file = inner_.open(path, options);
  if (!file) return std::unexpected(file.error());
  // The wrapper takes over the inner file and shares state_, so faults and limits set after the
  // open apply to it too.
  return File(std::make_unique<FaultFile>(std::move(*file), path, state_));
}

std::expected<EntryInfo, std::error_code> FaultFileSystem::info(const std::filesystem::path& path, Links links) {
  return inner_.info(path, links);
}

std::expected<std::filesystem::path, std::error_code> FaultFileSystem::canonical_path(
    const std::filesystem::path& path) {
  return inner_.canonical_path(path);
}

std::expected<std::filesystem::path, std::error_code> FaultFileSystem::final_path_name(
    const std::filesystem::path& path) {
  return inner_.final_path_name(path);
}

std::expected<void, std::error_code> FaultFileSystem::create_folder(const std::filesystem::path& path) {
  return inner_.create_folder(path);
}

std::expected<void, std::error_code> FaultFileSystem::create_folders(const std::filesystem::path& path) {
  return inner_.create_folders(path);
}

std::expected<void, std::error_code> FaultFileSystem::create_private_folders(const std::filesystem::path& path) {
  return inner_.create_private_folders(path);
}

std::expected<void, std::error_code> FaultFileSystem::rename_replace(const std::filesystem::path& from,
                                                                     const std::filesystem::path& to) {
  if (auto ec = state_->ask(FileStep::rename, from)) return std::unexpected(ec);
  return inner_.rename_replace(from, to);
}

std::expected<void, std::error_code> FaultFileSystem::rename_no_replace(const std::filesystem::path& from,
                                                                        const std::filesystem::path& to) {
  if (auto ec = state_->ask(FileStep::rename, from)) return std::unexpected(ec);
  return inner_.rename_no_replace(from, to);
}

std::expected<bool, std::error_code> FaultFileSystem::remove_file(const std::filesystem::path& path) {
  if (auto ec = state_->ask(FileStep::remove, path)) return std::unexpected(ec);
  // The size has to be read before the removal, as it is gone afterwards. no_follow keeps a link
  // from being credited with its target's size.
  auto before = inner_.info(path, Links::no_follow);
  auto removed = inner_.remove_file(path);
  // Only a regular file that was really removed gives room back; a path that was not there yields
  // false and adds nothing. The whole size is returned, including bytes written before the limit
  // was set.
  if (removed && *removed && before && before->kind == EntryKind::file) state_->give_space(before->size);
  return removed;
}

void FaultFileSystem::mark_hidden(const std::filesystem::path& folder) { inner_.mark_hidden(folder); }

std::optional<std::uint64_t> FaultFileSystem::free_space(const std::filesystem::path& folder) {
  {
    std::lock_guard lock(state_->mutex);
    // A limit of 0 is still a set optional, so a full disk answers 0 here and does not fall
    // through to the inner system.
    if (state_->space_left) return state_->space_left;
  }
  return inner_.free_space(folder);
}

}  // namespace velkrin::platform::testing
