/*
 * Checks loading, lookup and swapping on small hand-made catalogs first, then checks the catalogs
 * built into the program. The hand-made data holds good and broken entries side by side, so each
 * fallback shows in the resulting text. The built-in tests hold the English source, the
 * translation rows and a table of the program's keys against one another, and run a strict message
 * parser over the texts. Tests of the process-wide catalog go through a fixture that puts English
 * back for whatever runs next.
 */
#include "companion/catalog/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "companion/catalog/locale_negotiation.h"
#include "core/text/utf8.h"

namespace velkrin::companion {
namespace {

// Of the eight members the first five have a string message and load; the last three each lack one
// in a different way.
constexpr std::string_view kEnglish = R"({
  "tray.quit": {"message": "Quit", "description": "Tray menu item."},
  "files": {"message": "{n, plural, one {# file} few {# files (few)} many {# files (many)} other {# files}}", "description": ""},
  "hello": {"message": "Hello {name}", "description": "", "maxLength": 20},
  "both": {"message": "{count}/{n}", "description": ""},
  "empty.de": {"message": "English text", "description": ""},
  "no.message": {"description": "lacks a message"},
  "number.message": {"message": 5},
  "not.object": "plain string"
})";
constexpr std::string_view kGerman = R"({"tray.quit": "Beenden", "hello": "Hallo {name}", "empty.de": "", "only.de": "Nur Deutsch"})";

// The rows after de fail at three different points: the type of a value, the syntax, and the type
// of the root.
const TranslationRow kTable[] = {
    {"de", kGerman},
    {"ru", R"({"tray.quit": 7})"},  // one value that is not a string spoils the row
    {"fr", "{not json"},
    {"it", R"(["tray.quit"])"},
};

Catalog fixture(std::string_view code) { return load_catalog_from(code, kEnglish, kTable); }

// The span points at the caller's braced list, which lives until the end of the calling
// expression; the returned string owns its text.
std::string lookup(const Catalog& c, std::string_view key, std::initializer_list<MessageArg> args = {}) {
  return format_catalog_message(c, key, MessageArgs(args.begin(), args.size()));
}

TEST(LoadCatalog, ReadsMessagesAndTheRowOfTheCode) {
  const Catalog de = fixture("de");
  EXPECT_EQ(de.code, "de");
  EXPECT_EQ(de.english.size(), 5u);  // members without a string "message" are left out
  EXPECT_FALSE(de.english.contains("no.message"));
  EXPECT_FALSE(de.english.contains("number.message"));
  EXPECT_FALSE(de.english.contains("not.object"));
  EXPECT_EQ(de.translation.size(), 4u);
  EXPECT_TRUE(fixture("DE").translation.empty());  // codes compare exactly
  EXPECT_TRUE(fixture("de-AT").translation.empty());
  for (const char* code : {"ru", "fr", "it", "sv"}) EXPECT_TRUE(fixture(code).translation.empty()) << code;
  // The array and the quoted string are valid JSON but not objects. In the last text the outer
  // brace is never closed, and the complete member before it is not salvaged.
  for (std::string_view broken : {"", "{", "[1, 2]", "\"text\"", "{\"a\": {\"message\": \"x\"}"}) {
    EXPECT_TRUE(load_catalog_from("en", broken, kTable).english.empty()) << broken;
  }
}

TEST(FormatCatalogMessage, FallsBackFromTranslationToEnglishToKey) {
  const Catalog de = fixture("de");
  EXPECT_EQ(lookup(de, "tray.quit"), "Beenden");
  EXPECT_EQ(lookup(de, "hello", {{"name", "Ann"}}), "Hallo Ann");
  EXPECT_EQ(lookup(de, "empty.de"), "English text");  // an empty translation shows English
  // The German row has no files entry, so the English plural is used with German rules, and 1
  // picks one.
  EXPECT_EQ(lookup(de, "files", {{"n", "1"}}), "1 file");
  EXPECT_EQ(lookup(de, "only.de"), "Nur Deutsch");
  EXPECT_EQ(lookup(de, "no.such.key"), "no.such.key");
  // The key itself is formatted like any message.
  EXPECT_EQ(lookup(de, "{name} key", {{"name", "x"}}), "x key");

  const Catalog en = fixture("en");
  EXPECT_EQ(lookup(en, "tray.quit"), "Quit");
  EXPECT_EQ(lookup(en, "no.such.key"), "no.such.key");

  const Catalog ru = fixture("ru");  // broken row: English texts, Russian plural rules
  EXPECT_EQ(lookup(ru, "tray.quit"), "Quit");
  EXPECT_EQ(lookup(ru, "files", {{"n", "3"}}), "3 files (few)");
  EXPECT_EQ(lookup(ru, "files", {{"n", "5"}}), "5 files (many)");

  const Catalog en_gb = fixture("en-GB");  // no row: English texts and English rules
  EXPECT_EQ(lookup(en_gb, "files", {{"n", "3"}}), "3 files");
  EXPECT_EQ(lookup(en_gb, "tray.quit"), "Quit");
}

TEST(FormatCatalogMessage, PseudoLocalesTransformEnglishAndNothingElse) {
  for (const char* code : {"qps-ploc", "qps-plocm"}) {
    Catalog c = fixture(code);
    // Added by hand to show that a pseudo-locale passes over even a filled translation map.
    c.translation.emplace("tray.quit", "ignored");
    EXPECT_EQ(lookup(c, "tray.quit"), "[Ǫûîţ îþšûɱ]") << code;
    // The name stays plain because the text is transformed before the argument goes in.
    EXPECT_EQ(lookup(c, "hello", {{"name", "Ann"}}), "[Ĥéļļö Ann îþšûɱ]");
    EXPECT_EQ(lookup(c, "no.such.key"), "no.such.key");
  }
}

TEST(CatalogSlot, FirstUseLoadsEnglishAndSwapsKeepOldReferencesAlive) {
  CatalogSlot slot;
  const auto first = slot.current();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->code, "en");
  EXPECT_EQ(lookup(*first, "tray.quit"), "Quit");
  // Compares pointers, so a second load with equal content would fail here.
  EXPECT_EQ(slot.current(), first);

  slot.set(std::make_shared<const Catalog>(fixture("de")));
  EXPECT_EQ(lookup(*slot.current(), "tray.quit"), "Beenden");
  EXPECT_EQ(lookup(*first, "tray.quit"), "Quit");  // a held catalog stays usable

  slot.set_locale("qps-ploc");
  EXPECT_EQ(slot.current()->code, "qps-ploc");

  CatalogSlot set_first;  // a catalog stored before any lookup is not replaced by English
  set_first.set(std::make_shared<const Catalog>(fixture("de")));
  EXPECT_EQ(set_first.current()->code, "de");
}

TEST(CatalogSlot, LookupsRaceWithLanguageChanges) {
  CatalogSlot slot;
  auto de = std::make_shared<const Catalog>(fixture("de"));
  auto en = std::make_shared<const Catalog>(fixture("en"));
  std::atomic<bool> stop = false;
  std::atomic<int> bad = 0;
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    // The slot starts empty, so a reader that gets in before the first set loads the built-in
    // English, where tray.quit also reads Quit. That leaves two valid texts for the whole run.
    readers.emplace_back([&] {
      while (!stop) {
        // The temporary reference from current lives to the end of this statement and keeps the
        // catalog alive if the writer swaps it out during the lookup.
        const std::string s = lookup(*slot.current(), "tray.quit");
        if (s != "Quit" && s != "Beenden") ++bad;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) slot.set(i % 2 == 0 ? de : en);
  // Has to come before clear: destroying the jthreads joins them, and the readers leave their loop
  // only once stop is true. After the joins nothing can add to bad.
  stop = true;
  readers.clear();
  EXPECT_EQ(bad, 0);
}

// Sets the process-wide catalog for one test and restores English after it.
class ProcessCatalog : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, so a test that stops halfway does not pass its language on
  // to the next.
  void TearDown() override { set_locale("en"); }
};

TEST_F(ProcessCatalog, LookupsUseTheCurrentCatalog) {
  set_locale("en");
  EXPECT_EQ(t("tray.quit"), "Quit");
  EXPECT_EQ(t("no.such.key"), "no.such.key");
  EXPECT_EQ(t_count("tray.status.connectedMany", 3), "Connected to 3 iPhones");
  EXPECT_EQ(t_with("tray.status.connectedTo", {{"phone", "Ann’s iPhone"}}), "Connected to Ann’s iPhone");
  EXPECT_EQ(t_with("fail.reason.no_space", {{"side", "received"}}), "this PC is out of space");
  EXPECT_EQ(t_with("fail.reason.no_space", {}), "your iPhone is out of space");

  catalog_slot().set(std::make_shared<const Catalog>(fixture("de")));
  EXPECT_EQ(t("tray.quit"), "Beenden");
  // The largest 64-bit value, 20 digits long; the message shows that count and n carry the same
  // text.
  EXPECT_EQ(t_count("both", 18446744073709551615ULL), "18446744073709551615/18446744073709551615");

  set_locale("de");  // the shipped German catalog
  EXPECT_EQ(current_catalog()->code, "de");
  EXPECT_EQ(t("tray.quit"), "Beenden");
  set_locale("qps-ploc");
  EXPECT_EQ(t("tray.quit"), "[Ǫûîţ îþšûɱ]");
  EXPECT_EQ(t("no.such.key"), "no.such.key");
  set_locale("qps-plocm");
  EXPECT_EQ(t_count("tray.status.connectedMany", 2), "[[Çöññéçţéð ţö 2 îÞĥöñéš îþšûɱ ðöļöŕ]");
}

bool is_word_char(char c, std::string_view extra) {
  // Tests ASCII ranges directly, so the C locale has no say and the bytes of accented letters are
  // rejected.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || extra.find(c) != extra.npos;
}
bool all_word_chars(std::string_view s, std::string_view extra) {
  // Empty text is refused explicitly because all_of is true for an empty range; is_message_key
  // counts on this to reject empty parts.
  return !s.empty() && std::all_of(s.begin(), s.end(), [extra](char c) { return is_word_char(c, extra); });
}
// A family word, then one or more dotted parts.
bool is_message_key(std::string_view key) {
  const std::size_t dot = key.find('.');
  // The family word allows letters and digits but no underscore, which the later parts do allow.
  if (dot == key.npos || !all_word_chars(key.substr(0, dot), "")) return false;
  std::string_view rest = key.substr(dot + 1);
  // For tray.status.connectedMany the rest is status.connectedMany, then connectedMany, where no
  // dot is left and the key passes. "tray." leaves an empty rest and "a..b" an empty part, so both
  // fail.
  for (;;) {
    const std::size_t next = rest.find('.');
    if (!all_word_chars(rest.substr(0, next), "_")) return false;
    if (next == rest.npos) return true;
    rest.remove_prefix(next + 1);
  }
}

// The keys the program's own code looks up, with the arguments it passes.
struct ProgramKey {
  const char* key;
  // The argument names the code passes for this key; the locale test at the end gives each of them
  // the value "1".
  std::vector<const char*> args;
};
// Kept by hand: the tests below pin its length and require each key in the English source, so a
// new entry means changing the expected count as well.
const std::vector<ProgramKey> kProgramKeys = {
    {"size.byte", {"n"}},
    {"size.kilobyte", {"n"}},
    {"size.megabyte", {"n"}},
    {"size.gigabyte", {"n"}},
    {"size.terabyte", {"n"}},
    {"about.title", {}},
    {"tray.open", {}},
    {"tray.sendClipboard", {}},
    {"tray.pair", {}},
    {"tray.logs", {}},
    {"tray.quit", {}},
    {"tray.status.notConnected", {}},
    {"tray.capturePhoto", {}},
    {"tray.captureScan", {}},
    {"tray.status.connectedTo", {"phone"}},
    {"tray.status.connectedVia", {"phone", "link"}},
    {"tray.status.connectedMany", {"n"}},
    {"tray.status.nearby", {}},
    {"tray.tooltip", {"status"}},
    {"notify.startFailed", {}},
    {"notify.paired", {"peer"}},
    {"notify.paired.body", {"words"}},
    {"notify.text", {"peer"}},
    {"notify.clipCopied", {}},
    {"notify.fileReceived", {}},
    {"notify.fileReceived.body", {"name", "folder"}},
    {"notify.delivered", {}},
    {"notify.delivered.to", {"names"}},
    {"notify.delivered.toYours", {}},
    {"notify.delivered.detail", {"to", "what"}},
    {"notify.delivered.waiting", {"count"}},
    {"notify.clipQueued", {}},
    {"notify.clipQueued.body", {}},
    {"notify.waiting", {}},
    {"notify.waiting.body", {"item"}},
    {"notify.clipEmpty", {}},
    {"notify.newNotification", {}},
    {"dialog.pickFiles", {}},
    {"dialog.backupFolder", {}},
    {"dialog.shareFolder", {}},
    {"dialog.watchFolder", {}},
    {"dialog.captureFolder", {}},
    {"dialog.saveNote", {}},
    {"dialog.markdown", {}},
    {"error.starting", {}},
    {"error.notPaired", {}},
    {"error.retryGone", {}},
    {"error.fileMoved", {}},
    {"error.notRunning", {}},
    {"error.notBackupFolder", {}},
    {"error.notReady", {}},
    {"capture.notify.action", {}},
    {"capture.notify.openApp", {}},
    {"capture.notify.openAppBody", {}},
    {"capture.defaultName", {}},
    {"capture.what.photo", {}},
    {"capture.what.scan", {}},
    {"capture.toast.saved", {"what"}},
    {"capture.toast.added", {"what"}},
    {"capture.toast.savedTo", {"folder"}},
    {"capture.toast.pasted", {"app"}},
    {"capture.toast.pastedUnknown", {"app"}},
    {"capture.toast.savedPictures", {}},
    {"capture.toast.cantTake", {"app"}},
    {"capture.thatApp", {}},
    {"print.printerError", {}},
    {"print.notify.failed", {"name"}},
    {"print.err.unsupported", {}},
    {"print.err.noPrinter", {"printer"}},
    {"print.err.noDuplex", {"printer"}},
    {"print.err.noPaper", {"printer", "paper"}},
    {"print.err.noApp", {}},
    {"print.err.pages", {"n"}},
    {"print.err.open", {}},
    {"print.err.refused", {"error"}},
    {"print.err.stopped", {}},
    {"print.err.unfinished", {}},
    {"print.err.picture", {"error"}},
    {"print.err.pdf", {"error"}},
    {"print.err.page", {"page", "error"}},
    {"print.err.start", {}},
    {"print.err.defaultOnly", {}},
    {"print.err.code", {"code"}},
    {"sync.notStarted", {}},
    {"sync.noteGone", {}},
    {"sync.clipGone", {}},
    {"sync.nothingToKeep", {}},
    {"sync.otherVersion", {"title"}},
    {"sync.imageCopy", {}},
    {"notes.fallbackTitle", {}},
    {"camera.needsWin11", {}},
    {"camera.noComponent", {}},
    {"mirror.title", {}},
    {"mirror.recordingName", {"stamp"}},
    {"link.usb", {}},
    {"open.notify.link", {"who"}},
    {"open.notify.file", {"who"}},
    {"open.notify.body", {}},
    {"open.notify.blocked", {}},
    {"open.notify.blockedBody", {"name"}},
    {"open.noApp", {}},
    {"watch.missing", {}},
    {"watch.notMovedHeld", {"name"}},
    {"watch.sentNotify", {}},
    {"watch.createFailed", {"path", "error"}},
    {"presence.balloon.body", {"phone"}},
    {"presence.balloon.bodyUsb", {"phone"}},
    {"reveal.outside", {}},
    {"reveal.link", {}},
    {"reveal.missing", {}},
    {"printer.status.offline", {}},
    {"printer.status.jam", {}},
    {"printer.status.paperOut", {}},
    {"printer.status.paperProblem", {}},
    {"printer.status.door", {}},
    {"printer.status.toner", {}},
    {"printer.status.error", {}},
    {"printer.status.paused", {}},
    {"printer.status.attention", {}},
    {"printer.status.unavailable", {}},
    {"report.notAReport", {}},
    {"start.trustDamaged", {"file", "folder"}},
    {"start.keyDamaged", {"file", "folder"}},
    {"start.keyOtherUser", {"file", "folder"}},
    {"start.protectKeyMissing", {"file", "folder"}},
    {"start.protectKeyUnusable", {"file", "folder"}},
};

TEST(BuiltInCatalog, EnglishSourceHasEveryKeyWithMessageAndDescription) {
  const nlohmann::json en = nlohmann::json::parse(catalog_data::english_source());
  ASSERT_TRUE(en.is_object());
  // An exact total, like the two at the end of the test: adding or removing a message or a
  // maxLength means updating the number with it.
  EXPECT_EQ(en.size(), 736u);
  int with_length = 0;
  for (const auto& [key, entry] : en.items()) {
    EXPECT_TRUE(is_message_key(key)) << key;
    ASSERT_TRUE(entry.is_object()) << key;
    // contains has to come first: entry is const, and operator[] on a const json must not be given
    // an absent key.
    EXPECT_TRUE(entry.contains("message") && entry["message"].is_string() &&
                !entry["message"].get_ref<const std::string&>().empty())
        << key;
    EXPECT_TRUE(entry.contains("description") && entry["description"].is_string()) << key;
    if (entry.contains("maxLength")) {
      EXPECT_TRUE(entry["maxLength"].is_number_unsigned()) << key;
      ++with_length;
    }
  }
  EXPECT_EQ(with_length, 32);
  EXPECT_EQ(kProgramKeys.size(), 126u);
  for (const ProgramKey& k : kProgramKeys) EXPECT_TRUE(en.contains(k.key)) << k.key;
}

TEST(BuiltInCatalog, TranslationRowsAreObjectsOfStringsOverEnglishKeys) {
  const nlohmann::json en = nlohmann::json::parse(catalog_data::english_source());
  std::vector<std::string> expected = available_locales();
  // Relies on available_locales listing "en" first.
  expected.erase(expected.begin());  // "en" is the source, not a row
  std::vector<std::string> codes;
  for (const TranslationRow& row : catalog_data::translation_table()) {
    codes.emplace_back(row.code);
    const auto doc = nlohmann::json::parse(row.text, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << row.code;
    for (const auto& [key, value] : doc.items()) {
      EXPECT_TRUE(en.contains(key)) << row.code << ": unknown key " << key;
      EXPECT_TRUE(value.is_string()) << row.code << ": " << key;
    }
  }
  // Comparing the vectors checks the order as well, and catches a missing, extra or repeated row.
  EXPECT_EQ(codes, expected);
}

// The front end's formatter is stricter than ours and throws on what ours
// copies literally; every shipped message must satisfy it.
std::optional<std::string> strict_problem(std::u32string_view msg, int depth = 0) {
  const auto is_name = [](std::string_view s) { return all_word_chars(text::trim_white_space(s), "_."); };
  const auto is_selector = [](std::string_view s) {
    // A selector is a word, or = and digits. =2 passes; = alone fails for its empty rest, =1a at
    // the digit check, and =1= because the rest may hold no second equals sign.
    return s.starts_with('=') ? all_word_chars(s.substr(1), "") && s.find_first_not_of("=0123456789") == s.npos
                              : all_word_chars(s, "_-");
  };
  // The whole message is depth 0 and each branch is one deeper, so eight nested levels pass and
  // the ninth is refused.
  if (depth > 8) return "nested too deep";
  for (std::size_t i = 0; i < msg.size(); ++i) {
    // Closing braces that belong to an argument are jumped over below, so one met here has no
    // partner.
    if (msg[i] == U'}') return "stray }";
    if (msg[i] != U'{') continue;
    const auto close = match_brace(msg, i);
    if (!close) return "unbalanced braces";
    const std::string content = text::encode_utf8(msg.substr(i + 1, *close - i - 1));
    // Together with the ++i of the loop this continues after the closing brace; the text inside is
    // checked through content instead.
    i = *close;
    const std::size_t c1 = content.find(',');
    if (!is_name(std::string_view(content).substr(0, c1))) return "bad argument: {" + content + "}";
    if (c1 == std::string::npos) continue;
    const std::size_t c2 = content.find(',', c1 + 1);
    // Without a second comma the length comes out huge and substr stops at the end of content; the
    // c2 test below then rejects the argument, so {n, plural} and {n, number} both fail.
    const std::string kind(text::trim_white_space(std::string_view(content).substr(c1 + 1, c2 - c1 - 1)));
    if (c2 == std::string::npos || (kind != "plural" && kind != "select" && kind != "selectordinal")) {
      return "bad argument: {" + content + "}";
    }
    // Back to UTF-32, because match_brace and the recursive call work on code points.
    const std::u32string list = text::utf8_to_u32(content.substr(c2 + 1), text::Utf8Replacement::per_byte);
    bool other = false;
    std::size_t pos = 0;
    // Each round reads one selector and its braced branch. For " one {x}" pos moves to 1, open is
    // 5, key is one, end is 7 and pos becomes 8, the end of the list; other was never seen, so the
    // argument is refused.
    for (;;) {
      while (pos < list.size() && text::is_white_space(list[pos])) ++pos;
      if (pos == list.size()) break;
      const std::size_t open = list.find(U'{', pos);
      if (open == std::u32string::npos) return "bad branch in: {" + content + "}";
      const std::string key(text::trim_white_space(text::encode_utf8(list.substr(pos, open - pos))));
      // An offset:1 before the first selector fails here, since neither its colon nor the space
      // after it is allowed.
      if (!is_selector(key)) return "bad branch in: {" + content + "}";
      const auto end = match_brace(list, open);
      if (!end) return "unbalanced braces";
      // A branch is a message of its own, and the first problem found inside it goes up unchanged.
      if (auto p = strict_problem(std::u32string_view(list).substr(open + 1, *end - open - 1), depth + 1)) return p;
      other = other || key == "other";
      pos = *end + 1;
    }
    if (!other) return "missing other branch: {" + content + "}";
  }
  return std::nullopt;
}

TEST(BuiltInCatalog, EveryMessageSuitsTheFrontEndFormatter) {
  // These three show that the checker can fail, so that a run over the catalogs without problems
  // means something.
  EXPECT_EQ(strict_problem(U"{n, plural, one {x}}"), "missing other branch: {n, plural, one {x}}");
  EXPECT_EQ(strict_problem(U"{a b}"), "bad argument: {a b}");
  EXPECT_EQ(strict_problem(U"x {"), "unbalanced braces");
  const nlohmann::json en = nlohmann::json::parse(catalog_data::english_source());
  for (const auto& [key, entry] : en.items()) {
    EXPECT_EQ(strict_problem(
                  text::utf8_to_u32(entry["message"].get_ref<const std::string&>(), text::Utf8Replacement::per_byte)),
              std::nullopt)
        << key;
  }
  for (const TranslationRow& row : catalog_data::translation_table()) {
    const auto doc = nlohmann::json::parse(row.text, nullptr, false);
    for (const auto& [key, value] : doc.items()) {
      // Values of another type are left to the test of the translation rows, which reports them;
      // get_ref would throw on them here.
      if (value.is_string()) {
        EXPECT_EQ(
            strict_problem(text::utf8_to_u32(value.get_ref<const std::string&>(), text::Utf8Replacement::per_byte)),
            std::nullopt)
            << row.code << " " << key;
      }
    }
  }
}

TEST(BuiltInCatalog, ProgramKeysFormatWithoutLeftoverBracesInEveryLocale) {
  std::vector<std::string> codes = available_locales();
  // The pseudo-locales are added by hand, since their transformed text has to keep its
  // placeholders intact too.
  codes.emplace_back("qps-ploc");
  codes.emplace_back("qps-plocm");
  for (const std::string& code : codes) {
    const Catalog c = load_catalog(code);
    for (const ProgramKey& k : kProgramKeys) {
      std::vector<MessageArg> args;
      // The value 1 serves number and text arguments alike, because a plural can count it.
      for (const char* name : k.args) args.push_back({name, "1"});
      const std::string text = format_catalog_message(c, k.key, args);
      EXPECT_EQ(text.find_first_of("{}"), std::string::npos) << code << " " << k.key << ": " << text;
      // A lookup that finds nothing shows the key, so a text equal to its key means the message is
      // missing.
      EXPECT_NE(text, k.key) << code;
    }
  }
}

}  // namespace
}  // namespace velkrin::companion
