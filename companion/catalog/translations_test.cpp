// The shipped translations checked against the English source they translate:
// every key present and filled in, in English's order; every message well
// formed for this program's formatter and for the front end's stricter one;
// the same arguments, branches and rich-text tags as English; the plural
// forms of the translation's own language; within the length hints; and no
// bidi control characters in any catalog file (the front end isolates
// arguments itself, and stray marks would reorder texts in every language).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "companion/catalog/catalog_data.h"
#include "companion/catalog/locale_negotiation.h"
#include "companion/catalog/message_format.h"
#include "core/text/utf8.h"

namespace velkrin::companion {
namespace {

using Json = nlohmann::ordered_json;
using Faults = std::vector<std::string>;

// The plural branches a message needs in a language: every category the
// plural rules give for a whole number, and "other", which the front end's
// formatter requires even where no whole number reaches it (ru, uk, pl).
std::set<std::string> plural_forms(std::string_view locale) {
  std::set<std::string> forms{"other"};
  for (std::uint64_t n = 0; n <= 1000; ++n) forms.emplace(plural_category(locale, n));
  for (std::uint64_t n : {1000000ULL, 2000000ULL, 1000000000ULL}) forms.emplace(plural_category(locale, n));
  return forms;
}

std::string join(const std::set<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return "{" + out + "}";
}

bool is_ascii_word(std::u32string_view s, std::u32string_view extra) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
           extra.find(c) != std::u32string_view::npos;
  });
}

bool is_category(std::string_view key) {
  return key == "zero" || key == "one" || key == "two" || key == "few" || key == "many" || key == "other";
}

// One plural or select of a message.
struct Choice {
  std::string name;
  PlaceholderKind kind;
  std::set<std::string> keys;
};

// What a message is made of, as far as a translation has to keep it.
struct Shape {
  std::set<std::string> arguments;  // every argument name, at any depth
  std::vector<Choice> choices;      // every plural and select
  std::multiset<std::string> tags;  // rich-text tags such as <0>, </kbd>
  std::size_t longest = 0;          // characters of the longest text it can give
  Faults faults;
};

// Reads a message with the formatter's own brace matching and placeholder
// parser, and notes whatever that parser would silently skip or that the
// front end's formatter refuses.
class ShapeReader {
 public:
  static Shape read(std::string_view message) {
    ShapeReader r;
    r.shape_.longest = r.walk(text::utf8_to_u32(message, text::Utf8Replacement::per_byte), false);
    return std::move(r.shape_);
  }

 private:
  void fault(std::string text) { shape_.faults.push_back(std::move(text)); }

  // Returns the length of the longest text this part gives, counting each
  // simple placeholder as written and "#" as one character.
  std::size_t walk(std::u32string_view s, bool in_plural) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char32_t c = s[i];
      if (c == U'{') {
        const auto close = match_brace(s, i);
        if (!close) {
          fault("a \"{\" is never closed");
          return length + s.size() - i;
        }
        length += placeholder(s.substr(i + 1, *close - i - 1), in_plural);
        i = *close;
        continue;
      }
      if (c == U'}') fault("a \"}\" closes nothing");
      if (c == U'#' && !in_plural) fault("\"#\" outside a plural branch");
      if (c == U'<') tag(s.substr(i));
      ++length;
    }
    return length;
  }

  void tag(std::u32string_view from_lt) {
    const std::size_t gt = from_lt.find(U'>');
    if (gt == std::u32string_view::npos) return;
    std::u32string_view inner = from_lt.substr(1, gt - 1);
    if (!inner.empty() && inner.front() == U'/') inner.remove_prefix(1);
    if (is_ascii_word(inner, U"")) shape_.tags.insert(text::encode_utf8(from_lt.substr(0, gt + 1)));
  }

  std::size_t placeholder(std::u32string_view content, bool in_plural) {
    const Placeholder p = parse_placeholder(content);
    const std::string name = text::encode_utf8(p.name);
    const std::string whole = "{" + text::encode_utf8(content) + "}";
    if (!is_ascii_word(p.name, U"_.")) fault("argument name \"" + name + "\" is not letters, digits, _ and .");
    shape_.arguments.insert(name);
    const std::size_t comma1 = content.find(U',');
    if (p.kind == PlaceholderKind::simple) {
      if (comma1 != std::u32string_view::npos) fault(whole + " is neither plural nor select");
      return content.size() + 2;
    }
    const std::size_t comma2 = content.find(U',', comma1 + 1);
    const std::u32string_view list =
        comma2 == std::u32string_view::npos ? std::u32string_view() : content.substr(comma2 + 1);

    // The parser skips text between a key and its "{" and drops a last key
    // without a body: the branch list as read must be all there is.
    std::u32string as_read, as_written;
    for (const auto& [key, text] : p.branches) as_read += key + U"{" + text + U"}";
    int depth = 0;
    for (char32_t c : list) {
      if (c == U'{') ++depth;
      if (depth > 0 || !text::is_white_space(c)) as_written.push_back(c);
      if (c == U'}') --depth;
    }
    if (as_read != as_written) fault(whole + " has text outside its branches");

    const bool plural = p.kind == PlaceholderKind::plural;
    Choice choice{name, p.kind, {}};
    std::size_t longest = 0;
    for (const auto& [k, text] : p.branches) {
      const std::string key = text::encode_utf8(k);
      const bool exact = k.size() > 1 && k.front() == U'=' &&
                         std::all_of(k.begin() + 1, k.end(), [](char32_t c) { return c >= U'0' && c <= U'9'; });
      if (plural ? !(exact || is_category(key)) : !is_ascii_word(k, U"_-")) {
        fault("branch \"" + key + "\" of " + name + " is not a " + (plural ? "plural" : "select") + " key");
      }
      if (!choice.keys.insert(key).second) fault("branch \"" + key + "\" of " + name + " twice");
      longest = std::max(longest, walk(text, in_plural || plural));
    }
    if (!choice.keys.contains("other")) fault(name + " has no \"other\" branch");
    shape_.choices.push_back(std::move(choice));
    return longest;
  }

  Shape shape_;
};

// The keys of every choice of name and kind in a shape, together.
std::optional<std::set<std::string>> keys_of(const Shape& s, const std::string& name, PlaceholderKind kind) {
  std::optional<std::set<std::string>> keys;
  for (const Choice& c : s.choices) {
    if (c.name != name || c.kind != kind) continue;
    if (!keys) keys.emplace();
    keys->insert(c.keys.begin(), c.keys.end());
  }
  return keys;
}

std::set<std::string> exact_keys(const std::set<std::string>& keys) {
  std::set<std::string> out;
  for (const std::string& k : keys) {
    if (k.starts_with("=")) out.insert(k);
  }
  return out;
}

// Faults of one translated message against its English message; forms are
// the plural branches of the translation's language.
Faults message_faults(const Shape& en, const Shape& tr, const std::set<std::string>& forms,
                      std::optional<std::size_t> max_length) {
  Faults out = tr.faults;
  if (tr.arguments != en.arguments) {
    out.push_back("arguments " + join(tr.arguments) + " where English has " + join(en.arguments));
  }
  if (tr.tags != en.tags) out.push_back("rich-text tags differ from English");
  for (const Choice& c : tr.choices) {
    const auto en_plural = keys_of(en, c.name, PlaceholderKind::plural);
    if (c.kind == PlaceholderKind::select) {
      const auto en_keys = keys_of(en, c.name, PlaceholderKind::select);
      if (!en_keys) {
        out.push_back("select on " + c.name + ", which English does not select on");
      } else if (c.keys != *en_keys) {
        out.push_back("select branches of " + c.name + " are " + join(c.keys) + ", English has " + join(*en_keys));
      }
      continue;
    }
    if (keys_of(en, c.name, PlaceholderKind::select)) out.push_back("plural on " + c.name + ", which English selects on");
    std::set<std::string> categories;
    for (const std::string& k : c.keys) {
      if (!k.starts_with("=")) categories.insert(k);
    }
    if (categories != forms) {
      out.push_back("plural branches of " + c.name + " are " + join(categories) + ", the language needs " + join(forms));
    }
    if (en_plural) {
      const std::set<std::string> want = exact_keys(*en_plural), have = exact_keys(c.keys);
      if (!std::includes(have.begin(), have.end(), want.begin(), want.end())) {
        out.push_back("plural of " + c.name + " drops English's exact branches " + join(want));
      }
    }
  }
  for (const Choice& c : en.choices) {
    // A plain argument may become a plural in a language that needs one; a
    // plural or select of English stays one.
    if (!keys_of(tr, c.name, c.kind)) {
      out.push_back(c.name + " is no longer a " + (c.kind == PlaceholderKind::plural ? "plural" : "select"));
    }
  }
  if (max_length && tr.longest > *max_length) {
    out.push_back("up to " + std::to_string(tr.longest) + " characters, the limit is " + std::to_string(*max_length));
  }
  return out;
}

// Characters that override the text direction. Right-to-left texts read
// correctly without them; the front end isolates arguments with U+2068/9 at
// run time, so none belongs in a file.
bool is_bidi_control(char32_t c) {
  return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Invalid UTF-8 and bidi control characters of a whole catalog file.
Faults file_faults(std::string_view text) {
  if (!text::is_valid_utf8(text)) return {"not valid UTF-8"};
  Faults out;
  const std::u32string chars = text::utf8_to_u32(text, text::Utf8Replacement::per_byte);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (is_bidi_control(chars[i])) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "U+%04X", static_cast<unsigned>(chars[i]));
      out.push_back(std::string("bidi control character ") + hex + " at character " + std::to_string(i));
    }
  }
  return out;
}

// Every fault of one translation file against the English source, each as
// "key: what is wrong" (or a fault of the whole file).
Faults translation_faults(std::string_view english_source, std::string_view code, std::string_view text) {
  Faults out = file_faults(text);
  const Json en = Json::parse(english_source, nullptr, false);
  const Json tr = Json::parse(text, nullptr, false);
  if (!tr.is_object()) {
    out.push_back("the file is not a JSON object");
    return out;
  }
  const std::set<std::string> forms = plural_forms(code);
  std::vector<std::string> english_order;
  for (const auto& [key, entry] : en.items()) english_order.push_back(key);
  std::size_t next = 0;  // position in english_order of the last key seen
  bool order_reported = false;
  for (const auto& [key, value] : tr.items()) {
    if (!en.contains(key)) {
      out.push_back(key + ": not an English key");
      continue;
    }
    const std::size_t at =
        static_cast<std::size_t>(std::find(english_order.begin(), english_order.end(), key) - english_order.begin());
    if (at < next && !order_reported) {
      out.push_back(key + ": out of English's order");
      order_reported = true;
    }
    next = std::max(next, at);
    if (!value.is_string()) out.push_back(key + ": not a string (the whole file would be ignored)");
  }
  for (const auto& [key, entry] : en.items()) {
    const auto it = tr.find(key);
    if (it == tr.end()) {
      out.push_back(key + ": missing");
      continue;
    }
    if (!it->is_string()) continue;
    const std::string& message = it->get_ref<const std::string&>();
    if (message.empty()) {
      out.push_back(key + ": empty");
      continue;
    }
    std::optional<std::size_t> max_length;
    if (entry.contains("maxLength") && entry["maxLength"].is_number_unsigned()) {
      max_length = entry["maxLength"].get<std::size_t>();
    }
    const Shape en_shape = ShapeReader::read(entry.value("message", ""));
    for (const std::string& f : message_faults(en_shape, ShapeReader::read(message), forms, max_length)) {
      out.push_back(key + ": " + f);
    }
  }
  return out;
}

std::string first_faults(const Faults& faults, std::size_t n = 40) {
  std::string out = std::to_string(faults.size()) + " faults:";
  for (std::size_t i = 0; i < faults.size() && i < n; ++i) out += "\n  " + faults[i];
  if (faults.size() > n) out += "\n  ...";
  return out;
}

TEST(TranslationCheck, PluralFormsFollowEachLanguage) {
  const std::vector<std::pair<const char*, std::set<std::string>>> cases = {
      {"ja", {"other"}},
      {"zh-Hans", {"other"}},
      {"en", {"one", "other"}},
      {"hi", {"one", "other"}},
      {"pt-BR", {"one", "other"}},
      {"he", {"one", "two", "other"}},
      {"cs", {"one", "few", "other"}},
      {"ro", {"one", "few", "other"}},
      {"ru", {"one", "few", "many", "other"}},
      {"uk", {"one", "few", "many", "other"}},
      {"pl", {"one", "few", "many", "other"}},
      {"fr", {"one", "many", "other"}},
      {"pt-PT", {"one", "many", "other"}},
      {"ar", {"zero", "one", "two", "few", "many", "other"}},
  };
  for (const auto& [locale, forms] : cases) EXPECT_EQ(plural_forms(locale), forms) << locale;
}

constexpr std::string_view kTranslationEnglish = R"({
  "a.plain": {"message": "Open {name}", "description": ""},
  "a.count": {"message": "{n, plural, =0 {None} one {# file} other {# files}}", "description": ""},
  "a.side": {"message": "{side, select, received {this PC} other {your iPhone}}", "description": ""},
  "a.rich": {"message": "or <0>browse</0> with <kbd>Ctrl</kbd>", "description": ""},
  "a.short": {"message": "Quit", "description": "", "maxLength": 8}
})";

// A translation of kTranslationEnglish with one message replaced (or, with an empty
// message, one member removed; with no key, the file as given).
std::string german(std::string_view key = {}, std::optional<std::string> message = std::nullopt) {
  Json tr = Json::object();
  tr["a.plain"] = "{name} öffnen";
  tr["a.count"] = "{n, plural, =0 {Keine} one {# Datei} other {# Dateien}}";
  tr["a.side"] = "{side, select, received {dieser PC} other {dein iPhone}}";
  tr["a.rich"] = "oder <0>durchsuchen</0> mit <kbd>Strg</kbd>";
  tr["a.short"] = "Beenden";
  if (!key.empty()) {
    if (message) {
      tr[std::string(key)] = *message;
    } else {
      tr.erase(std::string(key));
    }
  }
  return tr.dump();
}

TEST(TranslationCheck, FindsEachKindOfFault) {
  EXPECT_EQ(translation_faults(kTranslationEnglish, "de", german()), Faults{});
  // Russian needs one/few/many/other, Arabic all six, Japanese only other.
  EXPECT_EQ(translation_faults(kTranslationEnglish, "ru",
                               german("a.count",
                                      "{n, plural, =0 {Нет} one {# файл} few {# файла} many {# файлов} "
                                      "other {# файла}}")),
            Faults{});

  struct Case {
    const char* code;
    std::string file;
    const char* fault;  // a part of the one fault expected
  };
  const std::vector<Case> cases = {
      {"de", german("a.plain", std::nullopt), "a.plain: missing"},
      {"de", german("a.plain", ""), "a.plain: empty"},
      {"de", german("a.extra", "x"), "a.extra: not an English key"},
      {"de", R"({"a.count": "{n, plural, =0 {Keine} one {# Datei} other {# Dateien}}", "a.plain": "{name} öffnen",
                 "a.side": "{side, select, received {dieser PC} other {dein iPhone}}",
                 "a.rich": "oder <0>durchsuchen</0> mit <kbd>Strg</kbd>", "a.short": "Beenden"})",
       "a.plain: out of English's order"},
      {"de", R"(["not", "an", "object"])", "the file is not a JSON object"},
      {"de", german("a.plain", "{name öffnen"), "a.plain: a \"{\" is never closed"},
      {"de", german("a.plain", "{name} öffnen}"), "a.plain: a \"}\" closes nothing"},
      {"de", german("a.plain", "{name} öffnen #"), "a.plain: \"#\" outside a plural branch"},
      {"de", german("a.plain", "{Name} öffnen"), "a.plain: arguments {Name} where English has {name}"},
      {"de", german("a.plain", "{name} {ort} öffnen"), "arguments {name ort}"},
      {"de", german("a.plain", "öffnen"), "arguments {}"},
      {"de", german("a.plain", "{name, number} öffnen"), "is neither plural nor select"},
      {"de", german("a.count", "{n, plural, =0 {Keine} one {# Datei} other {# Dateien}} {na me}"), "argument name"},
      {"de", german("a.count", "{n, plural, =0 {Keine} one {# Datei} andere {# Dateien}}"), "not a plural key"},
      {"de", german("a.count", "{n, plural, =0 {Keine} one {# Datei} other {# Dateien} two}"), "outside its branches"},
      {"de", german("a.count", "{n, plural, =0 {Keine} one {# Datei} x other {# Dateien}}"), "outside its branches"},
      {"de", german("a.count", "{n, plural, =0 {Keine} one {# Datei} one {# Datei} other {# Dateien}}"), "twice"},
      {"de", german("a.count", "{n, plural, =0 {Keine} one {# Datei}}"), "n has no \"other\" branch"},
      {"de", german("a.count", "{n, plural, =0 {Keine} one {# Datei} many {# Dateien} other {# Dateien}}"),
       "plural branches of n are {many one other}, the language needs {one other}"},
      {"ru", german("a.count", "{n, plural, =0 {Нет} one {# файл} other {# файлов}}"), "the language needs {few many one other}"},
      {"ja", german("a.count", "{n, plural, =0 {なし} one {# 件} other {# 件}}"), "the language needs {other}"},
      {"de", german("a.count", "{n, plural, one {# Datei} other {# Dateien}}"), "drops English's exact branches {=0}"},
      {"de", german("a.count", "{n} Dateien"), "n is no longer a plural"},
      {"de", german("a.side", "{side, select, sent {dieser PC} other {dein iPhone}}"),
       "select branches of side are {other sent}, English has {other received}"},
      {"de", german("a.side", "{side, plural, one {dieser PC} other {dein iPhone}}"), "plural on side, which English selects on"},
      {"de", german("a.plain", "{name, select, x {a} other {b}} öffnen"), "select on name, which English does not select on"},
      {"de", german("a.rich", "oder durchsuchen mit <kbd>Strg</kbd>"), "rich-text tags differ"},
      {"de", german("a.rich", "oder <0>durchsuchen</0> mit Strg"), "rich-text tags differ"},
      {"de", german("a.short", "Programm beenden"), "up to 16 characters, the limit is 8"},
      {"he", german("a.short", "\u200f\u05e6\u05d0"), "bidi control character U+200F"},
      {"he", german("a.plain", "\u2067{name}\u2069 \u05e4\u05ea\u05d7"), "bidi control character U+2067"},
      {"de", R"({"a.plain": 7})", "a.plain: not a string"},
      {"de", "\xff{}", "not valid UTF-8"},
  };
  for (const Case& c : cases) {
    const Faults faults = translation_faults(kTranslationEnglish, c.code, c.file);
    const bool found = std::any_of(faults.begin(), faults.end(),
                                   [&](const std::string& f) { return f.find(c.fault) != std::string::npos; });
    EXPECT_TRUE(found) << c.file << "\nwanted: " << c.fault << "\ngot " << first_faults(faults);
  }
  // Lengths count characters, not bytes: seven Cyrillic letters (14 bytes) fit in 8.
  EXPECT_EQ(translation_faults(kTranslationEnglish, "de", german("a.short", "Выходим")), Faults{});
}

// The shipped files, as compiled into the program.

std::vector<std::string> translated_codes() {
  std::vector<std::string> codes = available_locales(catalog_data::locales_manifest());
  std::erase(codes, "en");
  return codes;
}

std::optional<std::string_view> shipped_translation(std::string_view code) {
  for (const TranslationRow& row : catalog_data::translation_table()) {
    if (row.code == code) return row.text;
  }
  return std::nullopt;
}

TEST(ShippedCatalogs, EnglishIsWellFormedAndFitsItsOwnHints) {
  EXPECT_EQ(translated_codes().size(), 30u);
  Faults faults = file_faults(catalog_data::english_source());
  for (const std::string& f : file_faults(catalog_data::locales_manifest())) faults.push_back("manifest: " + f);
  const Json en = Json::parse(catalog_data::english_source(), nullptr, false);
  ASSERT_TRUE(en.is_object());
  EXPECT_EQ(en.size(), 736u);
  for (const auto& [key, entry] : en.items()) {
    const Shape shape = ShapeReader::read(entry.value("message", ""));
    for (const std::string& f : shape.faults) faults.push_back(key + ": " + f);
    if (entry.contains("maxLength") && shape.longest > entry["maxLength"].get<std::size_t>()) {
      faults.push_back(key + ": longer than its own maxLength");
    }
  }
  EXPECT_TRUE(faults.empty()) << first_faults(faults);
}

class ShippedTranslation : public ::testing::TestWithParam<std::string> {};

TEST_P(ShippedTranslation, IsCompleteAndWellFormed) {
  const auto text = shipped_translation(GetParam());
  ASSERT_TRUE(text) << "no translation file for " << GetParam();
  const Faults faults = translation_faults(catalog_data::english_source(), GetParam(), *text);
  EXPECT_TRUE(faults.empty()) << GetParam() << ": " << first_faults(faults);
}

INSTANTIATE_TEST_SUITE_P(Locales, ShippedTranslation, ::testing::ValuesIn(translated_codes()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace velkrin::companion
