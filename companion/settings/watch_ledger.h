#pragma once
// The watched items already sent while "after" is "keep" (watch-sent.json in
// the configuration folder), so that a kept item is not sent again until it
// changes.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "companion/settings/settings_file.h"

namespace velkrin::companion {

// What identifies one sent version of an item directly inside the watched folder.
struct LedgerEntry {
  std::uint64_t size = 0;     // bytes; for a folder the sum of its files
  std::int64_t mtime_ms = 0;  // ms since 1970; for a folder its newest file
  std::uint64_t files = 0;    // 1 for a plain file
  bool operator==(const LedgerEntry&) const = default;
};

struct Ledger {
  std::map<std::string, LedgerEntry> sent;  // item name -> entry
  bool operator==(const Ledger&) const = default;
};

// True when the item's entry holds exactly these three numbers.
bool ledger_already_sent(const Ledger& ledger, std::string_view name, const LedgerEntry& entry);
// Records (or replaces) the item's entry.
void ledger_record(Ledger& ledger, std::string_view name, const LedgerEntry& entry);

// nullopt when the text is broken.
std::optional<Ledger> ledger_from_json(std::string_view text);
OrderedJson ledger_to_json(const Ledger& ledger);
// Missing or broken: an empty ledger (read_settings_file).
Ledger read_ledger(const std::filesystem::path& path);
// Compact, through the "tmp" sibling (watch-sent.tmp).
std::expected<void, std::error_code> write_ledger(const std::filesystem::path& path, const Ledger& ledger);

}  // namespace velkrin::companion
