// remote.json over arbitrary bytes: reading never crashes, and what it
// accepts comes back the same after writing it out and reading it again
// (undecided entries are not written).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/commands/remote_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velkrin;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto first = app::parse_remote_permissions(input);
  if (!first) return 0;
  std::map<std::string, bool, std::less<>> decided;
  app::RemotePermissionMap expected;
  for (const auto& [id, p] : *first) {
    if (p == host::RemotePermission::unset) continue;
    decided[id] = p == host::RemotePermission::allowed;
    expected[id] = p;
  }
  const auto again = app::parse_remote_permissions(app::remote_permissions_text(decided));
  if (!again || *again != expected) __builtin_trap();
  return 0;
}
