/*
 * Checks the language decision from the bottom up: how a locale name is recognized, which
 * environment variable wins, and how the setting overrides both. Cases that touch the environment
 * build a fresh LocaleEnvironment on each pass, so variables set for one row do not leak into the
 * next.
 */
#include "app/cli_language.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/os_language.h"
#include "app/scoped_environment_test_support.h"
#include "runtime/scratch_dir.h"

namespace tarnik::qor::app {
namespace {

// The variables that name the platform's language.
class LocaleEnvironment : public ScopedEnvironment {
 public:
  LocaleEnvironment() : ScopedEnvironment({"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {}
};

TEST(OsLanguage, NamesThatStartWithJapanese) {
  struct Case {
    const char* name;
    bool japanese;
  };
  // Case does not matter, but after the two letters the name must end or go on with a separator,
  // so "jav" is refused while "ja-JP" and "ja.UTF-8" pass.
  const Case cases[] = {{"ja", true},     {"ja_JP.UTF-8", true}, {"ja-JP", true}, {"JA_jp", true},
                        {"jA", true},     {"jav", false},        {"j", false},    {"", false},
                        {"C", false},     {"POSIX", false},      {"en_US", false}, {"ja.UTF-8", true}};
  for (const Case& c : cases) EXPECT_EQ(OsLanguage::StartsWithJa(c.name), c.japanese) << c.name;
}

TEST(OsLanguage, FirstSetVariableDecides) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> vars;
    bool japanese;
  };
  // LC_ALL=C settles the matter although LANG is Japanese. In LANGUAGE the first non-empty entry
  // counts: ":ja" is Japanese, "en:ja" is not, and an empty value passes the decision on to LANG.
  const Case cases[] = {
      {{}, false},
      {{{"LANG", "ja_JP.UTF-8"}}, true},
      {{{"LANG", "C.UTF-8"}}, false},
      {{{"LC_MESSAGES", "ja_JP"}, {"LANG", "en_US"}}, true},
      {{{"LC_ALL", "en_US.UTF-8"}, {"LC_MESSAGES", "ja_JP"}}, false},
      {{{"LC_ALL", "C"}, {"LANG", "ja_JP"}}, false},
      {{{"LANGUAGE", "ja:en"}, {"LANG", "en_US"}}, true},
      {{{"LANGUAGE", ":ja"}, {"LANG", "en_US"}}, true},
      {{{"LANGUAGE", "en:ja"}, {"LANG", "ja_JP"}}, false},
      {{{"LANGUAGE", ""}, {"LANG", "ja_JP"}}, true},
  };
  for (const Case& c : cases) {
    LocaleEnvironment env;
    std::string label;
    for (auto [name, value] : c.vars) {
      env.Set(name, value);
      label += std::string(name) + "=" + value + " ";
    }
    EXPECT_EQ(OsLanguage::IsJapanese(), c.japanese) << label;
  }
}

TEST(CliLanguage, SettingDecidesBeforeThePlatform) {
  struct Case {
    const char* settings;  // null: no file
    const char* lang;
    bool japanese;
  };
  // LANG is set against the expected result where the setting should win, so a wrong fallback
  // would show. "JA" and "ja-JP" mean English here, unlike in a locale name. The bytes E3 80 80
  // are U+3000, the full-width blank, and need an ordinary literal because a raw one would keep
  // the escapes as text.
  const Case cases[] = {
      {R"({"Language": "ja"})", "en_US", true},
      {R"({"Language": "en"})", "ja_JP", false},
      {R"({"Language": "fr"})", "ja_JP", false},
      {R"({"Language": "JA"})", "ja_JP", false},
      {R"({"Language": "ja-JP"})", "ja_JP", false},
      {R"({"Language": "  "})", "ja_JP", true},
      {"{\"Language\": \"\xE3\x80\x80\"}", "ja_JP", true},
      {R"({"Language": ""})", "en_US", false},
      {R"({"Language": 1})", "ja_JP", true},
      {R"({})", "ja_JP", true},
      {nullptr, "ja_JP", true},
      {nullptr, "en_US", false},
  };
  for (const Case& c : cases) {
    LocaleEnvironment env;
    env.Set("LANG", c.lang);
    ScratchDir dir;
    // Without this write the path names a file that does not exist, which has to behave like a
    // missing setting.
    if (c.settings != nullptr) dir.Write("settings.json", c.settings);
    EXPECT_EQ(CliLanguage::IsJapaneseFromSettings(dir / "settings.json"), c.japanese)
        << (c.settings ? c.settings : "(none)") << " LANG=" << c.lang;
  }
}

}  // namespace
}  // namespace tarnik::qor::app
