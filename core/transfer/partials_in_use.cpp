/*
 * Counts how many live claims name each partial path, in one map shared by the process and guarded
 * by its mutex. Constructing a claim adds one, release() takes one off, and a move hands the path
 * over with the count unchanged.
 */
#include "core/transfer/partials_in_use.h"

#include <map>
#include <mutex>
#include <utility>

namespace velkrin::transfer {

namespace {

struct Claims {
  std::mutex mutex;
  std::map<std::filesystem::path, std::size_t> held;  // guarded by mutex; claims per path
};

Claims& claims() {
  // Never destroyed: finishing threads may still let go of a claim at exit.
  static auto* const all = new Claims();
  return *all;
}

}  // namespace

PartialClaim::PartialClaim(std::filesystem::path path) : path_(std::move(path)) {
  if (path_.empty()) return;
  Claims& c = claims();
  std::lock_guard lock(c.mutex);
  ++c.held[path_];
}

PartialClaim::~PartialClaim() { release(); }

PartialClaim::PartialClaim(PartialClaim&& other) noexcept : path_(std::exchange(other.path_, {})) {}

PartialClaim& PartialClaim::operator=(PartialClaim&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void PartialClaim::release() {
  if (path_.empty()) return;
  Claims& c = claims();
  {
    std::lock_guard lock(c.mutex);
    // With two claims on one path the first release leaves 1 and the second erases the entry, so
    // that contains() alone answers partial_claimed().
    if (auto it = c.held.find(path_); it != c.held.end() && --it->second == 0) c.held.erase(it);
  }
  path_.clear();
}

bool partial_claimed(const std::filesystem::path& path) {
  Claims& c = claims();
  std::lock_guard lock(c.mutex);
  return c.held.contains(path);
}

}  // namespace velkrin::transfer
