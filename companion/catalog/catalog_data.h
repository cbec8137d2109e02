#pragma once
// The catalog files of web/locales, compiled into the program. The definitions
// are generated at build time (embed_locales.cmake) from the same files the
// front end reads.
#include <span>
#include <string_view>

namespace velkrin::companion {

// One translation: a locale code and its flat JSON object of key -> message.
struct TranslationRow {
  std::string_view code;
  std::string_view text;
};

namespace catalog_data {

// web/locales/en.json: key -> {message, description, maxLength?}.
std::string_view english_source();
// web/locales/manifest.json: source, pseudo-locales and the shipped locales.
std::string_view locales_manifest();
// One row per translation file, in the manifest's order ("en" has none).
std::span<const TranslationRow> translation_table();

}  // namespace catalog_data
}  // namespace velkrin::companion
