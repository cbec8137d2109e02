/*
 * Finds a free name by trying to create each candidate, so the check and the claim are one step
 * and no other writer can slip in between. The plain name comes first, then the numbered ones,
 * then one with the process id.
 */
#include "companion/files/unique_path.h"

#include <fmt/format.h>

#include <string>

#include "companion/files/names.h"
#include "platform/file.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace velkrin::companion {

namespace {

constexpr int kMaxNumbered = 9999;

// Creates the file only when nothing (not even a dangling link) has the name.
std::error_code create_exclusive(const std::filesystem::path& p) {
  auto file = platform::real_file_system().create_new(p, platform::Access::write);
  if (!file) return file.error();
  return {};
}

}  // namespace

std::expected<std::filesystem::path, std::error_code> unique_path(const std::filesystem::path& folder,
                                                                  std::string_view name) {
  auto candidate = folder / platform::path_from_utf8(name);
  auto ec = create_exclusive(candidate);
  if (!ec) return candidate;
  // Only a taken name is worth another try; a missing folder would fail for each number alike.
  if (ec != std::errc::file_exists) return std::unexpected(ec);

  const auto [stem, extension] = split_name(name);
  // Overwrites candidate, so after a success it holds the path just created.
  auto try_number = [&](long long n) -> std::error_code {
    candidate = folder / platform::path_from_utf8(fmt::format("{} ({}){}", stem, n, extension));
    return create_exclusive(candidate);
  };
  for (int n = 1; n <= kMaxNumbered; ++n) {
    ec = try_number(n);
    if (!ec) return candidate;
    if (ec != std::errc::file_exists) return std::unexpected(ec);
  }
  // The last try: its file_exists goes to the caller.
  ec = try_number(static_cast<long long>(platform::current_process_id()));
  if (!ec) return candidate;
  return std::unexpected(ec);
}

}  // namespace velkrin::companion
