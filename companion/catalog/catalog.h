#pragma once
// The message catalog: every text the program shows is looked up by a dotted
// key ("tray.quit") in the current catalog and formatted with named arguments.
// Lookups never fail: a key missing from the translation shows English, a key
// missing from English shows the key itself.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "companion/catalog/catalog_data.h"
#include "companion/catalog/message_format.h"

namespace velkrin::companion {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using MessageMap = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;

// One loaded catalog; immutable once built and shared by reference count.
struct Catalog {
  std::string code;         // exactly as passed to load_catalog
  MessageMap english;       // key -> English message
  MessageMap translation;   // key -> translated message; empty without a row for code
};

// Builds the catalog for code from the built-in data. Never fails.
Catalog load_catalog(std::string_view code);

// The same from given data: english_source is the English source object,
// table the translation rows. Unparsable English gives an empty english map;
// a row that is not an object of strings gives an empty translation.
Catalog load_catalog_from(std::string_view code, std::string_view english_source,
                          std::span<const TranslationRow> table);

// The lookup order and formatting of one key against one catalog.
std::string format_catalog_message(const Catalog& catalog, std::string_view key, MessageArgs args);

// A slot holding the current catalog, guarded by a reader-writer lock that is
// held only to read or swap the reference, never while loading or formatting.
// All members may be called from any thread.
class CatalogSlot {
 public:
  // The slot's catalog; when empty, loads "en" first and stores it unless a
  // catalog was stored meanwhile.
  std::shared_ptr<const Catalog> current();
  // Loads the catalog for code (outside the lock) and makes it current.
  void set_locale(std::string_view code);
  // Makes the given catalog current.
  void set(std::shared_ptr<const Catalog> catalog);

 private:
  std::shared_mutex mutex_;
  std::shared_ptr<const Catalog> catalog_;  // guarded by mutex_
};

// The process-wide slot; starts empty.
CatalogSlot& catalog_slot();

std::shared_ptr<const Catalog> current_catalog();
void set_locale(std::string_view code);

// Lookups against the current catalog. Formatting runs on the caller's
// reference, so a concurrent set_locale never changes a text half way.
std::string t(std::string_view key);
std::string t_with(std::string_view key, MessageArgs args);
inline std::string t_with(std::string_view key, std::initializer_list<MessageArg> args) {
  return t_with(key, MessageArgs(args.begin(), args.size()));
}
// t_with with ("count", decimal count) and ("n", the same), in this order.
std::string t_count(std::string_view key, std::uint64_t count);

}  // namespace velkrin::companion
