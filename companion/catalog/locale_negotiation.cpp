/*
 * Turns a loose language tag into one of the available codes. A tag is trimmed, lower-cased and
 * given "-" separators, then tried as a pseudo-locale, as an exact code and last through its
 * primary subtag. Negotiation runs that match on the saved tag, then on the preferred tags in
 * order, and stops at the first hit. The manifest supplies the list of codes and their spelling,
 * which is what callers get back.
 */
#include "companion/catalog/locale_negotiation.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "companion/catalog/catalog_data.h"
#include "companion/catalog/pseudo_locale.h"
#include "core/text/ascii.h"
#include "core/text/utf8.h"

namespace velkrin::companion {

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The size test has to come first: std::equal takes its length from a alone and would read past
  // the end of a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return text::ascii_lower(x) == text::ascii_lower(y);
         });
}

std::string normalize_tag(std::string_view tag) {
  std::string s(text::trim_white_space(tag));
  for (char& c : s) c = c == '_' ? '-' : text::ascii_lower(c);
  return s;
}

// The parts are views into tag, so its storage must outlive them. An empty tag yields one empty
// part, so front() on the result is valid.
std::vector<std::string_view> split_subtags(std::string_view tag) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dash = tag.find('-', start);
    parts.push_back(tag.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return parts;
}

bool has_subtag(std::span<const std::string_view> subtags, std::string_view wanted) {
  return std::find(subtags.begin(), subtags.end(), wanted) != subtags.end();
}

}  // namespace

std::optional<std::string> locale_code_from_entry(const nlohmann::json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto it = entry.find("code");
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get_ref<const std::string&>();
}

std::vector<std::string> available_locales(std::string_view manifest_json) {
  // With exceptions off, a syntax error gives a discarded value, which is not an object and so
  // ends in the English list below.
  const auto manifest = nlohmann::json::parse(manifest_json, nullptr, /*allow_exceptions=*/false);
  if (!manifest.is_object()) return {"en"};
  const auto it = manifest.find("locales");
  if (it == manifest.end() || !it->is_array()) return {"en"};
  std::vector<std::string> codes;
  for (const auto& entry : *it) {
    if (auto code = locale_code_from_entry(entry)) codes.push_back(std::move(*code));
  }
  return codes;
}

std::vector<std::string> available_locales() { return available_locales(catalog_data::locales_manifest()); }

std::optional<std::string> find_locale(std::string_view tag, std::span<const std::string> available) {
  for (const std::string& code : available) {
    if (equal_ignoring_ascii_case(code, tag)) return code;
  }
  return std::nullopt;
}

bool zh_traditional_region(std::span<const std::string_view> subtags) {
  return has_subtag(subtags, "tw") || has_subtag(subtags, "hk") || has_subtag(subtags, "mo");
}

std::optional<std::string> match_locale(std::string_view tag, std::span<const std::string> available) {
  const std::string t = normalize_tag(tag);
  if (t.empty()) return std::nullopt;
  // The longer prefix is tested first because "qps-plocm" also starts with "qps-ploc" and would
  // otherwise lose its mirroring.
  if (t.starts_with("qps-plocm") || t == "qps-mirror") return std::string(kPseudoLocaleMirrored);
  if (t.starts_with("qps-ploc")) return std::string(kPseudoLocale);
  // A full match wins over the primary-subtag rules, so "pt-PT" or "zh-Hans" is answered here when
  // listed.
  if (auto hit = find_locale(t, available)) return hit;
  const std::vector<std::string_view> subtags = split_subtags(t);
  const std::string_view primary = subtags.front();
  std::string_view candidate = primary;
  if (primary == "zh") {
    // A script or region subtag may stand at any position: "zh-hant-cn" gives "zh-Hant" despite
    // the region, while "zh-sg" falls to "zh-Hans".
    candidate = has_subtag(subtags, "hant") || zh_traditional_region(subtags) ? "zh-Hant" : "zh-Hans";
  } else if (primary == "pt") {
    // Bare "pt" means Brazilian; another region such as "pt-ao" takes "pt-PT".
    candidate = subtags.size() == 1 || has_subtag(subtags, "br") ? "pt-BR" : "pt-PT";
  } else if (primary == "no" || primary == "nn" || primary == "nb") {
    candidate = "nb";
  } else if (primary == "iw") {
    candidate = "he";
  } else if (primary == "in") {
    candidate = "id";
  }
  return find_locale(candidate, available);
}

std::string negotiate_locale(std::optional<std::string_view> saved, std::span<const std::string> preferred,
                             std::span<const std::string> available) {
  if (saved) {
    if (auto code = match_locale(*saved, available)) return *code;
  }
  for (const std::string& tag : preferred) {
    if (auto code = match_locale(tag, available)) return *code;
  }
  // Returned even when available is empty or does not list "en".
  return "en";
}

std::string negotiate_locale(std::optional<std::string_view> saved, std::span<const std::string> preferred) {
  const std::vector<std::string> available = available_locales();
  return negotiate_locale(saved, preferred, available);
}

}  // namespace velkrin::companion
