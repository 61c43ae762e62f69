/*
 * Covers the expansion of the rule marker on small texts, then the real topics and usage texts in
 * both languages. The second test needs StartupHooks::Install before Find, because the .tnkz rule
 * it looks for is not part of the templates.
 */
#include "app/cli_help_topics.h"

#include <gtest/gtest.h>

#include "app/startup_hooks.h"

namespace tarnik::qor::app {
namespace {

TEST(CliHelpTopics, RuleLinesReplaceTheMarkerAtItsIndentation) {
  const std::string text = "head\n    {{extra-rules}}\ntail\n";
  EXPECT_EQ(CliHelpTopics::ExpandRules(text, false, {}), "head\ntail\n");
  EXPECT_EQ(CliHelpTopics::ExpandRules(text, false, {{"一", "one"}, {"二", "two"}}), "head\n    one\n    two\ntail\n");
  EXPECT_EQ(CliHelpTopics::ExpandRules(text, true, {{"一", "one"}}), "head\n    一\ntail\n");
  EXPECT_EQ(CliHelpTopics::ExpandRules("no marker\n", false, {{"a", "b"}}), "no marker\n");
  // A marker on the last line without a line break: the line ends at the size of the text, and the
  // rule still gets its own break.
  EXPECT_EQ(CliHelpTopics::ExpandRules("  {{extra-rules}}", false, {{"a", "b"}}), "  b\n");
}

TEST(CliHelpTopics, TopicsInBothLanguages) {
  StartupHooks::Install();
  StartupHooks::Install();  // the second call adds nothing
  for (bool japanese : {false, true}) {
    std::optional<std::string> files = CliHelpTopics::Find("files", japanese, "zkt");
    ASSERT_TRUE(files);
    EXPECT_EQ(files->rfind(japanese ? "ファイルの指定（第1引数）" : "Specifying files (the first argument)", 0), 0u);
    // Searches with the blank, exactly as the replacement does.
    EXPECT_EQ(files->find("zkh "), std::string::npos);
    EXPECT_EQ(files->find("{{extra-rules}}"), std::string::npos);
    // The two leading blanks are the marker's indentation and the rest is the registered rule, so
    // this checks both at once.
    const std::string rule = japanese ? "  ・.tnkz はワイルドカードでは拾いません（名前を書けば使えます）\n"
                                      : "  - Wildcards never pick up .tnkz files (write the name to use one)\n";
    size_t at = files->find(rule);
    ASSERT_NE(at, std::string::npos);
    // A second hit would mean that the repeated Install had registered the rule twice.
    EXPECT_EQ(files->find(rule, at + 1), std::string::npos);

    std::optional<std::string> regex = CliHelpTopics::Find("regex", japanese, "zkt");
    ASSERT_TRUE(regex);
    // rfind with position 0 can match only at the start, so it works as a prefix test.
    EXPECT_EQ(regex->rfind(japanese ? "正規表現（-E を付けたとき）" : "Regular expressions (with -E)", 0), 0u);
    // The window of an expression, and the options that run as one.
    EXPECT_NE(regex->find(japanese ? "式が照合するのは行の先頭 65,536 バイト（64 KiB）までです"
                                   : "An expression sees the first 65,536 bytes (64 KiB) of a line"),
              std::string::npos);
    EXPECT_NE(regex->find(japanese ? "-w と、ASCII だけでない語の -i も式として照合します"
                                   : "-w, and -i with a term that is not plain ASCII, run\n    as expressions too"),
              std::string::npos);
    EXPECT_FALSE(CliHelpTopics::Find("foo", japanese, "zkt"));

    std::string_view usage = CliHelpTopics::Usage(japanese);
    EXPECT_EQ(usage.rfind(japanese ? "使い方:" : "Usage:", 0), 0u);
  }
  EXPECT_NE(CliHelpTopics::Usage(false).find("Exit codes: 0=found 1=not found 2=error"), std::string_view::npos);
}

}  // namespace
}  // namespace tarnik::qor::app
