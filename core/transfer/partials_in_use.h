#pragma once
// The partial files that receives in this process hold: open for a file
// still coming, or about to be moved under a file's final name by a
// finishing thread. Pruning leaves them alone, whichever session made them
// and however old the time a finish has set on them.
//
// Process-wide; every call on any thread.
#include <filesystem>

namespace velkrin::transfer {

// Holds one partial file's path as in use for as long as it lives; an empty
// claim holds nothing. Move-only.
class PartialClaim {
 public:
  PartialClaim() = default;
  explicit PartialClaim(std::filesystem::path path);
  ~PartialClaim();
  PartialClaim(PartialClaim&& other) noexcept;
  PartialClaim& operator=(PartialClaim&& other) noexcept;
  PartialClaim(const PartialClaim&) = delete;
  PartialClaim& operator=(const PartialClaim&) = delete;

 private:
  void release();
  std::filesystem::path path_;
};

// Whether a claim on path is held now.
bool partial_claimed(const std::filesystem::path& path);

}  // namespace velkrin::transfer
