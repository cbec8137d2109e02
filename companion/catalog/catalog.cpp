/*
 * Loads message catalogs and turns a key plus arguments into the text to show. A lookup takes a
 * counted reference to the current catalog from the process-wide slot, picks a message according
 * to the catalog's code and formats it with that same code. Changing the language builds a new
 * catalog and swaps the reference, so running lookups finish on the one they hold. The internal
 * find returns pointers into a catalog, valid only while that catalog lives.
 */
#include "companion/catalog/catalog.h"

#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>

#include "companion/catalog/pseudo_locale.h"

namespace velkrin::companion {

namespace {

using nlohmann::json;

MessageMap english_messages(std::string_view source) {
  MessageMap out;
  // With exceptions off, broken text yields a discarded value, which is not an object, so the
  // check below covers bad syntax and a wrong root type alike.
  const json doc = json::parse(source, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return out;
  out.reserve(doc.size());
  for (const auto& [key, entry] : doc.items()) {
    if (!entry.is_object()) continue;
    const auto message = entry.find("message");
    if (message == entry.end() || !message->is_string()) continue;
    out.emplace(key, message->get_ref<const std::string&>());
  }
  return out;
}

// All or nothing: one value that is not a string makes the whole translation
// unusable, so every lookup then shows English.
MessageMap translated_messages(std::string_view text) {
  MessageMap out;
  const json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return out;
  out.reserve(doc.size());
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_string()) return {};
    out.emplace(key, value.get_ref<const std::string&>());
  }
  return out;
}

const std::string* find(const MessageMap& map, std::string_view key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

Catalog load_catalog_from(std::string_view code, std::string_view english_source,
                          std::span<const TranslationRow> table) {
  Catalog c;
  c.code = std::string(code);
  c.english = english_messages(english_source);
  for (const TranslationRow& row : table) {
    // Codes compare byte for byte, with no step from "de-AT" to "de", and the first matching row
    // wins.
    if (row.code == code) {
      c.translation = translated_messages(row.text);
      break;
    }
  }
  return c;
}

Catalog load_catalog(std::string_view code) {
  return load_catalog_from(code, catalog_data::english_source(), catalog_data::translation_table());
}

std::string format_catalog_message(const Catalog& catalog, std::string_view key, MessageArgs args) {
  const std::string* english = find(catalog.english, key);
  std::string pseudo;
  std::string_view message = key;
  // Pseudo-locales ignore the translation map and transform the English text before formatting, so
  // argument values go in unchanged.
  if (catalog.code == kPseudoLocale || catalog.code == kPseudoLocaleMirrored) {
    if (english != nullptr) {
      pseudo = pseudo_localize(*english);
      message = pseudo;
    }
  } else if (const std::string* translated = find(catalog.translation, key);
             translated != nullptr && !translated->empty()) {
    message = *translated;
  } else if (english != nullptr) {
    message = *english;
  }
  // The code chooses the plural rules even when the text fell back to English: with "ru", 3 takes
  // the few branch of an English message.
  return format_message(message, args, catalog.code);
}

std::shared_ptr<const Catalog> CatalogSlot::current() {
  {
    std::shared_lock lock(mutex_);
    if (catalog_) return catalog_;
  }
  // Loaded with no lock held, so several first callers may each build a catalog.
  auto loaded = std::make_shared<const Catalog>(load_catalog("en"));
  std::unique_lock lock(mutex_);
  // Checked again under the exclusive lock: a catalog stored in the meantime wins, and the one
  // loaded here is dropped.
  if (!catalog_) catalog_ = std::move(loaded);
  return catalog_;
}

void CatalogSlot::set_locale(std::string_view code) { set(std::make_shared<const Catalog>(load_catalog(code))); }

void CatalogSlot::set(std::shared_ptr<const Catalog> catalog) {
  std::shared_ptr<const Catalog> previous;
  {
    std::unique_lock lock(mutex_);
    previous = std::exchange(catalog_, std::move(catalog));
  }
  // previous is released here, outside the lock; lookups still holding it
  // keep it alive until they finish.
}

CatalogSlot& catalog_slot() {
  static auto& slot = *new CatalogSlot;  // never destroyed: messages are made while the process exits
  return slot;
}

std::shared_ptr<const Catalog> current_catalog() { return catalog_slot().current(); }

void set_locale(std::string_view code) { catalog_slot().set_locale(code); }

std::string t(std::string_view key) { return t_with(key, MessageArgs()); }

std::string t_with(std::string_view key, MessageArgs args) {
  const std::shared_ptr<const Catalog> catalog = current_catalog();
  return format_catalog_message(*catalog, key, args);
}

std::string t_count(std::string_view key, std::uint64_t count) {
  // The largest 64-bit count has 20 digits, so to_chars cannot run out of room and r.ec needs no
  // check.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, count);
  const std::string_view n(buf, static_cast<std::size_t>(r.ptr - buf));
  const MessageArg args[] = {{"count", n}, {"n", n}};
  return t_with(key, args);
}

}  // namespace velkrin::companion
