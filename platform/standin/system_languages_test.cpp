/*
 * Feeds maps to the lookup in place of the real environment and compares the whole ordered result.
 */
#include "platform/standin/system_languages.h"

#include <gtest/gtest.h>

#include <map>

namespace velkrin::platform::standin {
namespace {

std::vector<std::string> from(const std::map<std::string, std::string>& env) {
  // The pointer handed out belongs to a string in the map, which outlives the call.
  return languages_from_environment([&env](const char* name) -> const char* {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(SystemLanguages, LanguageListThenTheMessagesLocale) {
  using V = std::vector<std::string>;
  EXPECT_EQ(from({}), V{});
  EXPECT_EQ(from({{"LANG", "de_AT.UTF-8"}}), V{"de-AT"});
  // Only one of the three locale variables is used: once LC_MESSAGES is found, LANG adds nothing.
  EXPECT_EQ(from({{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR.UTF-8"}}), V{"fr-FR"});
  EXPECT_EQ(from({{"LANG", "de_DE"}, {"LC_MESSAGES", "fr_FR"}, {"LC_ALL", "sv_SE.UTF-8@euro"}}), V{"sv-SE"});
  EXPECT_EQ(from({{"LC_ALL", ""}, {"LANG", "pt_BR.utf8"}}), V{"pt-BR"});  // empty counts as unset
  // LANG follows the list, and "nb-NO" is kept because only an identical tag counts as a repeat.
  EXPECT_EQ(from({{"LANGUAGE", "nb:nn_NO::en"}, {"LANG", "nb_NO.UTF-8"}}), (V{"nb", "nn-NO", "en", "nb-NO"}));
  EXPECT_EQ(from({{"LANGUAGE", "de:de"}, {"LANG", "de"}}), V{"de"});
  EXPECT_EQ(from({{"LANG", "C.UTF-8"}}), V{});
  EXPECT_EQ(from({{"LANG", "POSIX"}}), V{});
  EXPECT_EQ(from({{"LC_ALL", "C"}, {"LANG", "de_DE"}}), V{});  // LC_ALL wins even when it names no language
}

}  // namespace
}  // namespace velkrin::platform::standin
