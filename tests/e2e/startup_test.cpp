// What every run goes through before its command: the per-user folders, the
// language, help, version and the settings file.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/e2e_runner.h"

namespace tarnik::e2e {
namespace {

// Starts the built program once per check and compares its standard output, standard error and
// exit code, held in that order in ZktResult. A ZktRunner keeps its folders from run to run, so a
// settings file or language set for one run also applies to the next ones on the same runner.
// Several tests use the unknown option -x as a probe: its error text comes in the chosen language,
// and a.log need not exist for it.
const char kHomeProblem[] =
    "zkt: 設定の置き場所（ホームフォルダ）が決められません。環境変数 HOME を絶対パスで設定してください。\n";

TEST(StartUp, NoUsableHomeFolderStopsBeforeAnything) {
  ZktRunner zkt;
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
  };
  // Unset, empty and relative values are all refused alike. The last case has one absolute XDG
  // folder, which is not enough, because the data folder would still depend on HOME.
  const Case cases[] = {
      {{{"HOME", std::nullopt}}},
      {{{"HOME", ""}}},
      {{{"HOME", "relative/home"}}},
      {{{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", "/tmp"}}},
  };
  for (const Case& c : cases) {
    // Even --version, which needs no folder, must fail here; that shows the check comes before the
    // command is carried out.
    EXPECT_EQ(zkt.Run({"--version"}, WithEnv(c.env)), (ZktResult{"", kHomeProblem, 2}));
  }
  // The XDG folders stand in for HOME when both are absolute.
  EXPECT_EQ(zkt.Run({"--version"}, WithEnv({{"HOME", std::nullopt},
                                             {"XDG_CONFIG_HOME", zkt.Home(".config")},
                                             {"XDG_DATA_HOME", zkt.Home(".local/share")}}))
                .Code,
            0);
}

TEST(StartUp, VersionLine) {
  ZktRunner zkt;
  ZktResult result = zkt.Run({"--version"});
  EXPECT_EQ(result.Code, 0);
  EXPECT_EQ(result.Err, "");
  EXPECT_TRUE(result.Out.starts_with("zkt ")) << result;
  EXPECT_TRUE(result.Out.ends_with("\n")) << result;
  // The short form must give the same result in all three parts, and words after it change
  // nothing.
  EXPECT_EQ(zkt.Run({"-V", "ignored", "words"}), result);
}

TEST(StartUp, HelpForms) {
  ZktRunner zkt;
  ZktResult usage = zkt.Run({"--help"});
  EXPECT_EQ(usage.Code, 0);
  EXPECT_EQ(usage.Err, "");
  EXPECT_TRUE(usage.Out.starts_with("Usage:\n")) << usage;
  EXPECT_TRUE(usage.Out.ends_with("\nExit codes: 0=found 1=not found 2=error\n")) << usage;
  // No arguments at all, and a topic that does not exist such as foo, both fall back to the
  // general usage with code 0.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-h"},
                                               std::vector<std::string>{"help"}, std::vector<std::string>{"--help", "foo"}}) {
    EXPECT_EQ(zkt.Run(args), usage);
  }
  ZktResult files = zkt.Run({"--help", "files"});
  EXPECT_EQ(files.Code, 0);
  EXPECT_TRUE(files.Out.starts_with("Specifying files (the first argument)\n")) << files;
  EXPECT_NE(files.Out.find("\n  - Wildcards never pick up .tnkz files (write the name to use one)\n"), std::string::npos)
      << files;
  // A placeholder left in the text would mean the template was printed without being filled in.
  EXPECT_EQ(files.Out.find("{{extra-rules}}"), std::string::npos);
  EXPECT_EQ(files.Out.find("zkh "), std::string::npos);
  EXPECT_NE(files.Out.find("zkt 'logs/*.log' ERROR"), std::string::npos);
  EXPECT_EQ(zkt.Run({"help", "files"}), files);
  EXPECT_EQ(zkt.Run({"-h", "files"}), files);
  ZktResult regex = zkt.Run({"--help", "regex"});
  EXPECT_TRUE(regex.Out.starts_with("Regular expressions (with -E)\n")) << regex;
  EXPECT_TRUE(regex.Out.ends_with(".\n")) << regex;

  zkt.SetJapanese(true);
  EXPECT_TRUE(zkt.Run({"--help"}).Out.starts_with("使い方:\n"));
  ZktResult files_ja = zkt.Run({"--help", "files"});
  EXPECT_TRUE(files_ja.Out.starts_with("ファイルの指定（第1引数）\n")) << files_ja;
  EXPECT_NE(files_ja.Out.find("\n  ・.tnkz はワイルドカードでは拾いません（名前を書けば使えます）\n"), std::string::npos);
  EXPECT_TRUE(zkt.Run({"--help", "regex"}).Out.starts_with("正規表現（-E を付けたとき）\n"));
}

// The language: "Language" of the settings file first, then the platform's
// preferred language.
TEST(StartUp, LanguageChoice) {
  struct Case {
    const char* settings;  // null: no settings file
    std::map<std::string, std::optional<std::string>> env;
    bool japanese;
  };
  // A non-blank Language decides even when it is neither ja nor en: fr gives English although LANG
  // is Japanese. A blank one, a JSON array and broken JSON leave the choice to the environment,
  // where LANGUAGE=ja beats an English LANG and LC_ALL=C beats a Japanese one.
  const Case cases[] = {
      {R"({"Language": "ja"})", {{"LANG", "en_US.UTF-8"}}, true},
      {R"({"Language": "en"})", {{"LANG", "ja_JP.UTF-8"}}, false},
      {R"({"Language": "fr"})", {{"LANG", "ja_JP.UTF-8"}}, false},
      {R"({"Language": "  "})", {{"LANG", "ja_JP.UTF-8"}}, true},
      {nullptr, {{"LANG", "ja_JP.UTF-8"}}, true},
      {nullptr, {{"LANG", "C"}}, false},
      {nullptr, {{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "ja"}}, true},
      {nullptr, {{"LANG", "ja_JP.UTF-8"}, {"LC_ALL", "C"}}, false},
      {"[\"Language\", \"ja\"]", {{"LANG", "en_US.UTF-8"}}, false},
      {"{broken", {{"LANG", "ja_JP.UTF-8"}}, true},
  };
  for (const Case& c : cases) {
    // A new runner for each case, so that no settings file of an earlier case is still there when
    // settings is null.
    ZktRunner zkt;
    if (c.settings != nullptr) zkt.Dir().Write("home/.config/TarnikQor/settings.json", c.settings);
    ZktResult result = zkt.Run({"a.log", "-x"}, WithEnv(c.env));
    const std::string expected = c.japanese ? "zkt: 知らないオプションです: -x（検索語が - で始まるなら -grep -x）\n使い方は zkt --help\n"
                                            : "zkt: Unknown option: -x (use -grep -x if the search term starts with -)\nSee zkt --help\n";
    EXPECT_EQ(result, (ZktResult{"", expected, 2})) << (c.settings ? c.settings : "(none)");
  }
}

// A settings file that is too large or not a file at all counts as absent.
TEST(StartUp, UnusableSettingsFilesAreIgnored) {
  const std::string english = "zkt: Unknown option: -x (use -grep -x if the search term starts with -)\nSee zkt --help\n";
  ZktRunner oversized;
  // Apart from its size this is a valid file asking for Japanese, so English output proves it was
  // not used. The padding alone is 16,777,216 bytes.
  oversized.Dir().Write("home/.config/TarnikQor/settings.json",
                        "{\"Language\": \"ja\", \"pad\": \"" + std::string(16 * 1024 * 1024, 'x') + "\"}");
  EXPECT_EQ(oversized.Run({"a.log", "-x"}), (ZktResult{"", english, 2}));
  ZktRunner folder;
  folder.Dir().Mkdir("home/.config/TarnikQor/settings.json");
  EXPECT_EQ(folder.Run({"a.log", "-x"}), (ZktResult{"", english, 2}));
}

TEST(StartUp, SettingsUnderXdgConfigHome) {
  ZktRunner zkt;
  zkt.Dir().Write("xdg/TarnikQor/settings.json", R"({"Language": "ja"})");
  // Nothing is written under home/.config, so Japanese can only come from the file in the XDG
  // folder.
  ZktResult result = zkt.Run({"a.log", "-x"}, WithEnv({{"XDG_CONFIG_HOME", zkt.Dir() / "xdg"}}));
  EXPECT_TRUE(result.Err.starts_with("zkt: 知らないオプションです")) << result;
}

// The thread setting: a value the machine cannot honour is lowered with a
// warning; an unreadable environment override is ignored with one.
TEST(StartUp, ThreadCeilingWarnings) {
  ZktRunner zkt;
  zkt.Dir().Write("home/.config/TarnikQor/settings.json", R"({"MaxThreads": 100000})");
  ZktResult lowered = zkt.Run({"--version"});
  EXPECT_EQ(lowered.Code, 0);
  // Only the start and end are compared, since the processor count between them differs from
  // machine to machine.
  EXPECT_TRUE(lowered.Err.starts_with("zkt: スレッド数 100000 はこの機械の論理プロセッサ数 ")) << lowered;
  EXPECT_TRUE(lowered.Err.ends_with(" にします\n")) << lowered;

  zkt.Dir().Write("home/.config/TarnikQor/settings.json", R"({"MaxThreads": 1})");
  // One thread is within reach of every machine, so this setting gives no warning, and the one
  // below can come only from the environment variable.
  EXPECT_EQ(zkt.Run({"--version"}).Err, "");
  ZktResult bad_env = zkt.Run({"--version"}, WithEnv({{"ZKQ_MAX_THREADS", "lots"}}));
  EXPECT_EQ(bad_env.Err, "zkt: スレッド数の指定が読めません: lots（1 以上の数を指定してください）\n") << bad_env;
}

}  // namespace
}  // namespace tarnik::e2e
