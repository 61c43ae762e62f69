/*
 * Tests the ignore rules from three sides: a table of rule texts and paths with the expected
 * result, a random comparison of SegmentsMatch with a simple recursive version, and direct checks
 * of what Parse and Load produce. The table goes through Parse and Match together, so it also
 * covers which lookup table or list a rule lands in. Only the loading test touches the disk,
 * through a scratch folder.
 */
#include "core/files/ignore_file.h"

#include <gtest/gtest.h>

#include <random>

#include "runtime/scratch_dir.h"

namespace tarnik::core {
namespace {

constexpr int N = IgnoreFile::kNoMatch;
constexpr int I = IgnoreFile::kIgnored;
constexpr int K = IgnoreFile::kIncluded;

// Thirty-one folders deep.
const std::string kDeepPath = [] {
  // Gives d0/d1/.../d30. No folder is called "x", so ten "**" followed by "x" must fail; trying
  // every way to split the 31 segments among them would take about 1.1 billion attempts.
  std::string path = "d0";
  for (int i = 1; i < 31; ++i) path += "/d" + std::to_string(i);
  return path;
}();

// Rows with several rules test the order between the lookup structures. In "*.log\n!keep.log\n"
// the first rule sits in the extension table and the second in the name table, and index 1 has to
// win over 0. For "name/\nname\n!name/\n" a file skips rules 2 and 0 as folder-only and is ignored
// by rule 1, while a folder is re-included by rule 2.
TEST(IgnoreFile, MatchesAsATable) {
  struct Case {
    std::string rules;
    std::string path;  // relative to /r
    bool dir;
    int want;
  } cases[] = {
      // The last matching rule wins.
      {"*.log\n!keep.log\n", "a.log", false, I},
      {"*.log\n!keep.log\n", "keep.log", false, K},
      {"!keep.log\n*.log\n", "keep.log", false, I},
      {"*.log\n!keep.log\n", "sub/keep.log", false, K},
      {"*.log\n", "a.txt", false, N},
      {"*.log\n", "deep/er/x.log", false, I},
      {"*.log\n", "x.log", true, I},
      // Folder-only rules.
      {"build/\n", "build", true, I},
      {"build/\n", "build", false, N},
      {"build/\n", "x/y/build", true, I},
      {"build\n", "build", false, I},
      // Anchored rules.
      {"/build\n", "build", true, I},
      {"/build\n", "x/build", true, N},
      {"doc/*.txt\n", "doc/a.txt", false, I},
      {"doc/*.txt\n", "x/doc/a.txt", false, N},
      {"doc/*.txt\n", "doc/x/a.txt", false, N},
      // Double stars.
      {"foo/**\n", "foo/a", false, I},
      {"foo/**\n", "foo/b/c", false, I},
      {"foo/**\n", "foo", true, N},
      {"a/**/b\n", "a/b", false, I},
      {"a/**/b\n", "a/x/b", false, I},
      {"a/**/b\n", "a/x/y/b", false, I},
      {"a/**/b\n", "x/a/b", false, N},
      {"**/b\n", "b", false, I},
      {"**/b\n", "x/y/b", false, I},
      {"**\n", "x/y", false, I},
      {"a**b\n", "axyb", false, I},
      // Runs of double stars are matched in linear time, also against deep
      // paths that they fail on.
      {"**/**/**/**/**/**/**/**/**/**/x\n", kDeepPath, false, N},
      {"**/**/**/**/**/**/**/**/**/**/x\n", kDeepPath + "/x", false, I},
      {"a/**/**/**/**/**/**/**/**/**/**/**/**/b/**\n", "a/" + kDeepPath, false, N},
      {"a/**/**/**/**/**/**/**/**/**/**/**/**/b/**\n", "a/" + kDeepPath + "/b/c", false, I},
      // Escapes, comments and spaces.
      {"\\#notes\n", "#notes", false, I},
      {"# notes\n", "# notes", false, N},
      {"#notes\n", "#notes", false, N},
      {"\\!x\n", "!x", false, I},
      {"trail\\ \n", "trail ", false, I},
      {"trail\\ \n", "trail", false, N},
      {"trail   \n", "trail", false, I},
      {"crlf\r\n", "crlf", false, I},
      {"\xEF\xBB\xBF" "bom\n", "bom", false, I},
      {"end\\/\n", "end\\", false, I},  // an escaped final slash is kept, not a folder mark
      // Character classes.
      {"[!a-c]*.txt\n", "d.txt", false, I},
      {"[!a-c]*.txt\n", "a.txt", false, N},
      {"[^a-c]*.txt\n", "b.txt", false, N},
      {"[ab].txt\n", "b.txt", false, I},
      {"[]]x\n", "]x", false, I},
      {"[a-]x\n", "-x", false, I},
      {"[a\\]]x\n", "]x", false, I},
      {"[x\n", "[x", false, I},
      {"[x\n", "x", false, N},
      {"?.log\n", "a.log", false, I},
      {"?.log\n", "ab.log", false, N},
      {"?.log\n", "日.log", false, I},
      {"[日本].txt\n", "本.txt", false, I},
      // Case matters.
      {"*.LOG\n", "a.log", false, N},
      // Extension table: only the last dot counts, and folder-only rules
      // of the table are skipped for files.
      {"*.gz\n", "a.tar.gz", false, I},
      {"*.tar.gz\n", "a.tar.gz", false, I},
      {"*.tar.gz\n", "a.gz", false, N},
      {"*.log/\n", "a.log", false, N},
      {"*.log/\n*.log\n!*.log/\n", "a.log", false, I},
      {"name/\nname\n!name/\n", "name", false, I},
      {"name/\nname\n!name/\n", "name", true, K},
      // A later literal rule beats an earlier glob rule, and the other way.
      {"*\n!keep\n", "keep", false, K},
      {"!keep\n*\n", "keep", false, I},
      {"!x.log\nx.*\n", "x.log", false, I},
  };
  for (const Case& c : cases) {
    // The base and the full path share the prefix "/r/", which Match removes, so each row's path
    // is tested relative to the base. EXPECT lets the remaining rows run after a failure, and the
    // message names the rules and the path, with a "/" for folders.
    IgnoreFile file = IgnoreFile::Parse(c.rules, "/r/");
    EXPECT_EQ(file.Match("/r/" + c.path, c.dir), c.want) << c.rules << " vs " << c.path << (c.dir ? "/" : "");
  }
}

// The plain reading of the segment rules: "**" tries every number of
// segments. Exponential in the number of "**", so only for small cases.
bool NaiveSegmentsMatch(const std::vector<std::string>& pattern, size_t i, const std::vector<std::string_view>& segments,
                        size_t k) {
  if (i == pattern.size()) return k == segments.size();
  if (pattern[i] == "**") {
    if (i + 1 == pattern.size()) return k < segments.size();
    // Starts at m = k, where "**" takes nothing, and includes segments.size(), where it takes
    // everything.
    for (size_t m = k; m <= segments.size(); ++m)
      if (NaiveSegmentsMatch(pattern, i + 1, segments, m)) return true;
    return false;
  }
  // The bounds check comes first because k may equal segments.size() here.
  return k < segments.size() && IgnoreFile::Wildcard(pattern[i], segments[k]) &&
         NaiveSegmentsMatch(pattern, i + 1, segments, k + 1);
}

TEST(IgnoreFile, SegmentsMatchAgreesWithThePlainReading) {
  // The fixed seed and the plain "%" instead of a distribution class make the cases repeatable:
  // the standard fixes the output of mt19937, but not that of the distributions.
  std::mt19937 rng(99);
  // "**" is listed twice, so it is drawn two times in seven and runs of it come up often.
  const char* pieces[] = {"**", "**", "a", "b", "*", "a*", "?"};
  const char* names[] = {"a", "b", "ab", "ba"};
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::string> pattern;
    // n is drawn once, in the loop's initializer, and gives 1 to 6 pattern segments. Six is small
    // enough for the recursive version.
    for (size_t n = 1 + rng() % 6; pattern.size() < n;) pattern.push_back(pieces[rng() % std::size(pieces)]);
    std::vector<std::string_view> segments;
    // Between 0 and 6 path segments, so the empty path is covered too. The views point at string
    // literals and therefore stay valid.
    for (size_t n = rng() % 7; segments.size() < n;) segments.push_back(names[rng() % std::size(names)]);
    // About half the rounds start at the front; the others start anywhere in the pattern, since
    // SegmentsMatch must also work from the middle.
    size_t i = rng() % 2 == 0 ? 0 : rng() % pattern.size();
    // k may equal segments.size(), which means that nothing of the path is left, but it never goes
    // beyond, as SegmentsMatch requires.
    size_t k = segments.empty() ? 0 : rng() % (segments.size() + 1);
    ASSERT_EQ(IgnoreFile::SegmentsMatch(pattern, i, segments, k), NaiveSegmentsMatch(pattern, i, segments, k))
        << ::testing::PrintToString(pattern) << " vs " << ::testing::PrintToString(segments) << " from " << i << ","
        << k;
  }
}

TEST(IgnoreFile, ParsesRulesIntoSegments) {
  // Seven lines give three rules: the comment and the blank line are skipped, and "/" and "!" are
  // empty once their marks are removed. The three slashes after the base shrink to one.
  IgnoreFile file = IgnoreFile::Parse("# comment\n\n!/a/b/\nname\n/\n!\ndoc/**/x\n", "/base///");
  EXPECT_EQ(file.Base(), "/base/");
  ASSERT_EQ(file.Rules().size(), 3u);
  // The fields stand in the order Segments, Negate, DirectoryOnly, NameOnly. "!/a/b/" sets both
  // flags, and its leading slash keeps "**" from being put in front.
  EXPECT_EQ(file.Rules()[0], (IgnoreFile::Rule{{"a", "b"}, true, true, std::nullopt}));
  EXPECT_EQ(file.Rules()[1], (IgnoreFile::Rule{{"**", "name"}, false, false, "name"}));
  // A slash inside the pattern ties it to the base, so no "**" is added in front, and with three
  // segments NameOnly stays unset.
  EXPECT_EQ(file.Rules()[2], (IgnoreFile::Rule{{"doc", "**", "x"}, false, false, std::nullopt}));
  EXPECT_EQ(file.Rules()[1].ToString(), "Rule { Segments = [**, name], Negate = False, DirectoryOnly = False, NameOnly = name }");
  EXPECT_EQ(IgnoreFile::Parse("x", "/").Base(), "/");
  // Paths outside the base are matched as they are, without the leading "/".
  EXPECT_EQ(IgnoreFile::Parse("tmp/*.log", "/home").Match("/tmp/a.log", false), I);
  // The base folder itself leaves an empty relative path, which no rule can match.
  EXPECT_EQ(IgnoreFile::Parse("x", "/r").Match("/r/", true), N);
}

TEST(IgnoreFile, LoadsOnlyReadableFilesWithRules) {
  ScratchDir dir;
  std::string rules = dir.Write("sub/.gitignore", "*.log\n");
  std::optional<IgnoreFile> loaded = IgnoreFile::Load(rules);
  ASSERT_TRUE(loaded);
  // No base was passed, so it comes from the folder part of the rule file's path.
  EXPECT_EQ(loaded->Base(), dir / "sub/");
  EXPECT_EQ(loaded->Match(dir / "sub/x/a.log", false), I);
  EXPECT_EQ(IgnoreFile::Load(rules, "/elsewhere")->Base(), "/elsewhere/");
  // This file can be read, but it yields no rules, and Load reports that in the same way as a
  // missing file.
  EXPECT_FALSE(IgnoreFile::Load(dir.Write("empty", "# only a comment\n\n")));
  EXPECT_FALSE(IgnoreFile::Load(dir / "missing"));
  EXPECT_FALSE(IgnoreFile::Load(dir.Mkdir("folder")));
}

}  // namespace
}  // namespace tarnik::core
