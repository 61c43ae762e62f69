#include "core/files/file_set.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>

#include "core/files/braces.h"
#include "core/files/ignore_test_support.h"
#include "runtime/scratch_dir.h"
#include "runtime/ticks.h"

namespace tarnik::core {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using namespace ignore_test;

// The notices in one language, as the top picks it.
std::optional<std::string> Ignored(const FileSet::Result& r, bool japanese) {
  std::optional<MessagePair> notice = r.IgnoredNotice("zkt");
  if (!notice) return std::nullopt;
  return notice->For(japanese);
}
std::string Missing(const FileSet::Result& r, const std::string& item, bool japanese) {
  return r.MissingNotice(item, "zkt").For(japanese);
}

class FileSetTest : public ::testing::Test {
 protected:
  // Registered before the first test of the suite; the wildcard tests count on these two endings
  // being left out.
  static void SetUpTestSuite() { FileSet::ExcludeFromWildcards({".tnkz", ".tnkidx"}); }

  // The home folder lies inside the scratch folder, but its name starts with a dot, so wildcards
  // never list it.
  FileSetTest() : dir_(ScratchDir::Placement::OutsideRepositories), home_(dir_.Mkdir(".home")) {}

  FileSet::Result Expand(const std::string& spec, const IgnoreOptions& options = {}) {
    return FileSet::Expand(spec, dir_.Path(), options, home_.Folders());
  }

  // Must be declared before home_, whose construction already uses it.
  ScratchDir dir_;
  FakeHome home_;  // no global excludes file of the real user
};

TEST_F(FileSetTest, ListsKeepTheirOrderAndDropRepeats) {
  for (const char* name : {"a.log", "b.log", "c.txt", "A.log"}) dir_.Write(name, name);
  // A second name for the same inode, which the case "c.txt,c-link.txt" expects to be dropped as a
  // repeat.
  fs::create_hard_link(dir_ / "c.txt", dir_ / "c-link.txt");
  struct Case {
    std::string spec;
    Strings files;
    Strings missing;
  } cases[] = {
      {"a.log,b.log", {"a.log", "b.log"}, {}},
      {"b.log,a.log", {"b.log", "a.log"}, {}},
      {" b.log , a.log ,, ", {"b.log", "a.log"}, {}},
      {"b.log a.log\tc.txt", {"b.log", "a.log", "c.txt"}, {}},
      {"a.log,./a.log," + dir_ / "a.log", {"a.log"}, {}},
      // Two files whose names differ in case are two files here.
      {"A.log,a.log", {"A.log", "a.log"}, {}},
      {"*.log,a.log", {"A.log", "a.log", "b.log"}, {}},
      // Two names of one file count once.
      {"c.txt,c-link.txt", {"c.txt"}, {}},
      {"a.log,nope.log,*.none", {"a.log"}, {"nope.log", "*.none"}},
      {"a.log,.", {"a.log"}, {"."}},  // a folder is no file
  };
  // Files and Missing are checked together: an item that only repeats earlier files, such as the
  // second a.log, must appear in neither.
  for (const Case& c : cases) {
    FileSet::Result r = Expand(c.spec);
    EXPECT_EQ(r.Files, c.files) << c.spec;
    EXPECT_EQ(r.Missing, c.missing) << c.spec;
  }
}

TEST_F(FileSetTest, WildcardsSortByNameAndLeaveOutDerivedAndHiddenFiles) {
  for (const char* name : {"b.log", "a.log", "B.log", "x.log.tnkz", "x.log.TNKIDX", ".hidden.log", "ab.log",
                           "c.txt", "日本.log"}) {
    dir_.Write(name, "x");
  }
  dir_.Write(".hide/in.log");
  // The pipe matches "*.log" but must not be listed, since opening it to read would wait for a
  // writer.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.log").c_str(), 0644), 0);
  struct Case {
    std::string spec;
    Strings files;
  } cases[] = {
      {"*.log", {"B.log", "a.log", "ab.log", "b.log", "日本.log"}},
      {"*.LOG", {"B.log", "a.log", "ab.log", "b.log", "日本.log"}},
      {"?.log", {"B.log", "a.log", "b.log"}},
      {"??.log", {"ab.log", "日本.log"}},
      {"*", {"B.log", "a.log", "ab.log", "b.log", "c.txt", "日本.log"}},
      {"x.log.tnkz", {"x.log.tnkz"}},  // named without a wildcard: taken
      {"x.log.*", {}},
      {"**/in.log", {}},
      {".hide/*.log", {".hide/in.log"}},  // a hidden folder written out is entered
  };
  for (const Case& c : cases) EXPECT_EQ(Expand(c.spec).Files, c.files) << c.spec;
  // The ending counts regardless of case, but only at the very end of the name, as the next line
  // shows.
  EXPECT_TRUE(FileSet::IsDerived("a.log.TnKz"));
  EXPECT_FALSE(FileSet::IsDerived("a.tnkz.log"));
}

TEST_F(FileSetTest, DoubleStarsReachEveryDepth) {
  // Files at depths one to four, so that "**" is tested for no folder, one and several, and "*"
  // for exactly one.
  for (const char* name : {"logs/a.gz", "logs/x/b.gz", "logs/x/y/c.gz", "logs/x/y/d.txt", "other/e.gz", "top.gz"}) {
    dir_.Write(name, "x");
  }
  struct Case {
    std::string spec;
    Strings files;
  } cases[] = {
      {"logs/**/*.gz", {"logs/a.gz", "logs/x/b.gz", "logs/x/y/c.gz"}},
      {"logs/**", {"logs/a.gz", "logs/x/b.gz", "logs/x/y/c.gz", "logs/x/y/d.txt"}},
      {"**/*.gz", {"logs/a.gz", "logs/x/b.gz", "logs/x/y/c.gz", "other/e.gz", "top.gz"}},
      {"*/*.gz", {"logs/a.gz", "other/e.gz"}},
      {"logs/*/y/*", {"logs/x/y/c.gz", "logs/x/y/d.txt"}},
      {"logs\\x\\*.gz", {"logs/x/b.gz"}},
      {"logs/**/y/*.txt", {"logs/x/y/d.txt"}},
      {"nothere/**/*.gz", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Expand(c.spec).Files, c.files) << c.spec;

  // Outside the base folder the paths are absolute.
  std::string base = dir_.Mkdir("base");
  // One item leaves the base by "..", the other is absolute. Both results lie outside the base, so
  // they are listed as absolute paths, in the order of the items.
  FileSet::Result r = FileSet::Expand("../logs/x/*.gz," + dir_ / "other/*.gz", base, {}, home_.Folders());
  EXPECT_EQ(r.Files, (Strings{dir_ / "logs/x/b.gz", dir_ / "other/e.gz"}));
}

TEST_F(FileSetTest, LinksAreCountedButNotFollowed) {
  dir_.Write("app.log", "x");
  dir_.Write("real/inner.log", "x");
  // One link to a file and one to a folder: "*.log" matches only the first, "*" matches both,
  // hence the counts 1 and 2 below.
  fs::create_symlink(dir_ / "app.log", dir_ / "latest.log");
  fs::create_symlink(dir_ / "real", dir_ / "linked");
  FileSet::Result r = Expand("*.log");
  EXPECT_EQ(r.Files, Strings{"app.log"});
  EXPECT_EQ(r.SkippedLinks, 1);
  EXPECT_EQ(Ignored(r, false), "zkt: 1 symbolic links skipped (name a link to search it)");
  EXPECT_EQ(Ignored(r, true), "zkt: シンボリックリンク 1 本は対象にしません（名前で書けば探します）");
  // inner.log appears once, under real: the walk does not enter linked, although the last case
  // shows that a folder link written out is entered.
  EXPECT_EQ(Expand("**/*.log").Files, (Strings{"app.log", "real/inner.log"}));
  EXPECT_EQ(Expand("*").SkippedLinks, 2);
  // A link named as it is is searched (and counts once with its target).
  EXPECT_EQ(Expand("latest.log").Files, Strings{"latest.log"});
  // The link comes first and shares its target's inode, so its spelling stays and app.log is
  // dropped as the repeat.
  EXPECT_EQ(Expand("latest.log,app.log").Files, Strings{"latest.log"});
  EXPECT_EQ(Expand("linked/*.log").Files, Strings{"linked/inner.log"});
}

// The expansion's own look at each file is kept beside it, so that a
// staleness check of the same run needs no second one: it must say what a
// stat of the name says (links followed), for every file listed.
TEST_F(FileSetTest, FactsAreWhatAStatOfEachListedFileSays) {
  dir_.Write("a.log", "alpha\n");
  dir_.Write("b.log", "be\n");
  dir_.Write("sub/c.log", "gamma gamma\n");
  fs::create_symlink(dir_ / "sub/c.log", dir_ / "latest.log");
  fs::create_symlink(dir_ / "sub", dir_ / "linked");
  // Access and modification time, with a part below the second, so that facts cut to whole seconds
  // would show up.
  const struct timespec times[2] = {{1'000'000'000, 123'456'789}, {1'000'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "b.log").c_str(), times, 0), 0);
  // The specifications cover the ways facts come about: from a folder listing, from a stat of a
  // literal name, through a link, and after brace expansion or a missing item, where the indexes
  // of Files and Facts could drift apart.
  for (const std::string spec : {"*.log", "**/*.log", "b.log,a.log", "latest.log,*.log", "linked/../a.log,a.log",
                                 "{a,b}.log", "sub/c.log,latest.log", "a.log,missing.log"}) {
    const FileSet::Result r = Expand(spec);
    // Asserted rather than expected, because the loop below reads both lists by the same index.
    ASSERT_EQ(r.Facts.size(), r.Files.size()) << spec;
    for (size_t i = 0; i < r.Files.size(); ++i) {
      struct stat st;
      ASSERT_EQ(::stat((dir_ / r.Files[i]).c_str(), &st), 0) << r.Files[i];
      ASSERT_NE(r.FactsAt(i), nullptr) << spec << " " << r.Files[i];
      EXPECT_EQ(*r.FactsAt(i), FileFacts::Of(st)) << spec << " " << r.Files[i];
    }
  }
  // Index 0 is b.log, as written first, so this also shows that facts follow the order of the
  // items and not the sorted one.
  EXPECT_EQ(Expand("b.log,a.log").FactsAt(0)->LastWriteTicks, TicksFromTimespec({1'000'000'000, 123'456'789}));
  // One file named as it is (no braces, wildcards or rules apply).
  for (const std::string& name : Strings{"a.log", "latest.log", dir_ / "b.log"}) {
    const FileSet::Result one = Expand(name);
    EXPECT_EQ(one.Files, Strings{name});
    struct stat st;
    ASSERT_EQ(::stat((name[0] == '/' ? name : dir_ / name).c_str(), &st), 0);
    ASSERT_NE(one.FactsAt(0), nullptr) << name;
    EXPECT_EQ(*one.FactsAt(0), FileFacts::Of(st)) << name;
  }
}

// A folder of many entries has them looked at by several threads; what it
// lists must be what one look after another lists: every regular file with
// its facts, links counted apart, folders entered.
TEST_F(FileSetTest, AFolderOfManyEntriesListsAsAFewDo) {
  Strings files, nested;
  // 700 entries exceed the 256 up to which one thread does all the looks, so this folder is split
  // among several.
  for (int i = 0; i < 700; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "part-%04d.log", i);
    // Of 0 to 699, 14 numbers leave 7 when divided by 50 and become links; 7 others leave 13 when
    // divided by 100 and become folders. Number 0 stays a file, so the links have a target.
    if (i % 50 == 7) {
      fs::create_symlink(dir_ / "part-0000.log", dir_ / name);
    } else if (i % 100 == 13) {
      dir_.Write(std::string(name) + "/inner.log", "x");
      nested.push_back(std::string(name) + "/inner.log");
    } else {
      // Sizes run from 0 to 16, so facts attached to the wrong neighbour would be noticed.
      dir_.Write(name, std::string(static_cast<size_t>(i % 17), 'x'));
      files.push_back(name);
    }
  }
  const FileSet::Result r = Expand("*.log");
  // The names were made with four digits in rising order, so the list is already sorted as the
  // expansion sorts.
  EXPECT_EQ(r.Files, files);
  EXPECT_EQ(r.SkippedLinks, 14);
  ASSERT_EQ(r.Facts.size(), r.Files.size());
  for (size_t i = 0; i < r.Files.size(); ++i) {
    struct stat st;
    ASSERT_EQ(::stat((dir_ / r.Files[i]).c_str(), &st), 0);
    ASSERT_NE(r.FactsAt(i), nullptr);
    EXPECT_EQ(*r.FactsAt(i), FileFacts::Of(st)) << r.Files[i];
  }
  Strings all = files;
  all.insert(all.end(), nested.begin(), nested.end());
  // A folder's inner file sorts among the files around it, so the joined list needs sorting before
  // the comparison.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(Expand("**/*.log").Files, all);
}

TEST_F(FileSetTest, BracesExpandUnlessAFileHasTheName) {
  dir_.Write("a.txt", "x");
  FileSet::Result r = Expand("{a,b}.txt");
  EXPECT_EQ(r.Files, Strings{"a.txt"});
  // One alternative that matches is enough: b.txt does not exist, yet the item is not missing.
  EXPECT_TRUE(r.Missing.empty());
  r = Expand("{x,y}.txt");
  EXPECT_TRUE(r.Files.empty());
  // The item is reported once and as written, not once for each alternative.
  EXPECT_EQ(r.Missing, Strings{"{x,y}.txt"});
  EXPECT_EQ(Missing(r, "{x,y}.txt", false), "zkt: nothing matched: {x,y}.txt");
  EXPECT_EQ(Missing(r, "{x,y}.txt", true), "zkt: 1件も当たりません: {x,y}.txt");

  // With this file in place the same text means the file, and the braces are no longer expanded.
  dir_.Write("{a,b}.txt", "literal");
  EXPECT_EQ(Expand("{a,b}.txt").Files, Strings{"{a,b}.txt"});
  EXPECT_EQ(Expand("{a,b}.txt,a.txt").Files, (Strings{"{a,b}.txt", "a.txt"}));
  dir_.Write("logs/2023/x.log", "x");
  dir_.Write("logs/2024/y.log", "x");
  EXPECT_EQ(Expand("logs/{2024,2023}/*.log").Files, (Strings{"logs/2024/y.log", "logs/2023/x.log"}));

  std::string many = "{";
  // Numbers 0 to 1000 make 1,001 alternatives, one more than the limit.
  for (int i = 0; i < 1001; ++i) many += (i ? "," : "") + std::to_string(i);
  many += "}";
  // The item in front is fine and exists, but the exception still ends the whole expansion rather
  // than giving a part of the result.
  EXPECT_THROW(Expand("a.txt," + many), BraceLimitException);
}

TEST_F(FileSetTest, IgnoredFilesAndFoldersAreCountedAndExplained) {
  dir_.Write(".gitignore", "*.tmp\nbuild/\n");
  dir_.Mkdir(".git");
  dir_.Write("a.log", "x");
  dir_.Write("x.tmp", "x");
  dir_.Write("y.tmp", "x");
  dir_.Write("build/out.log", "x");
  dir_.Write("src/build/deep.log", "x");
  dir_.Write("extra.rules", "a.log\n");

  FileSet::Result r = Expand("**/*.log,*.tmp");
  EXPECT_EQ(r.Files, Strings{"a.log"});
  EXPECT_EQ(r.Missing, Strings{"*.tmp"});
  ASSERT_TRUE(r.MissingOnlyIgnored);
  EXPECT_EQ(*r.MissingOnlyIgnored, Strings{"*.tmp"});
  EXPECT_EQ(r.ExcludedFiles, 2);
  EXPECT_EQ(r.ExcludedFolders, 2);
  EXPECT_FALSE(r.ExtraRulesUsed);
  EXPECT_EQ(Ignored(r, false),
            "zkt: 2 files excluded and 2 folders not entered (.gitignore and others; --no-ignore includes them)");
  EXPECT_EQ(Ignored(r, true),
            "zkt: 除外 2 本・フォルダー 2 個（中は見ていません）（.gitignore ほか。--no-ignore で含めます）");
  EXPECT_EQ(Missing(r, "*.tmp", false),
            "zkt: nothing matched: *.tmp (excluded by .gitignore or the like; --no-ignore includes them)");
  EXPECT_EQ(Missing(r, "*.tmp", true),
            "zkt: 1件も当たりません: *.tmp（.gitignore などで除外。--no-ignore で含めます）");
  // This text is not in MissingOnlyIgnored, so the notice gives no hint about ignore rules.
  EXPECT_EQ(Missing(r, "other", false), "zkt: nothing matched: other");

  // Named without a wildcard, an ignored file is taken.
  EXPECT_EQ(Expand("x.tmp").Files, Strings{"x.tmp"});
  // Several literal names go past the shortcut for a single file, yet the rules still do not apply
  // to them.
  EXPECT_EQ(Expand("x.tmp,y.tmp").Files, (Strings{"x.tmp", "y.tmp"}));

  FileSet::Result all = Expand("**/*.log", IgnoreOptions{false, std::nullopt, true});
  EXPECT_EQ(all.Files, (Strings{"a.log", "build/out.log", "src/build/deep.log"}));
  // Nothing was left out and no link was met, so there is no notice at all rather than one with
  // zeros.
  EXPECT_FALSE(Ignored(all, false));

  // The ordinary rules are off and only the added file is in force, so it must be extra.rules that
  // excludes a.log.
  IgnoreOptions extra{false, Strings{"extra.rules"}, true};
  FileSet::Result with_extra = Expand("*.log", extra);
  EXPECT_TRUE(with_extra.Files.empty());
  EXPECT_TRUE(with_extra.ExtraRulesUsed);
  EXPECT_EQ(Ignored(with_extra, false),
            "zkt: 1 files excluded (.gitignore and others; --no-ignore includes them; rules added with --ignore-file "
            "are stopped by --no-ignore-files)");
  EXPECT_EQ(Ignored(with_extra, true),
            "zkt: 除外 1 本（.gitignore ほか。--no-ignore で含めます。--ignore-file で足した規則は --no-ignore-files "
            "で止めます）");
  // The file stays in the list but is switched off, so a.log returns and the hint about added
  // rules goes.
  extra.ExtraEnabled = false;
  EXPECT_EQ(Expand("*.log", extra).Files, Strings{"a.log"});
  EXPECT_FALSE(Expand("*.log", extra).ExtraRulesUsed);

  // Both notices in one line.
  fs::create_symlink(dir_ / "a.log", dir_ / "z.tmp");
  FileSet::Result both = Expand("*.tmp");
  EXPECT_EQ(Ignored(both, false),
            "zkt: 2 files excluded (.gitignore and others; --no-ignore includes them); 1 symbolic links skipped "
            "(name a link to search it)");
  EXPECT_EQ(Ignored(both, true),
            "zkt: 除外 2 本（.gitignore ほか。--no-ignore で含めます）／シンボリックリンク 1 本は対象にしません"
            "（名前で書けば探します）");
}

TEST_F(FileSetTest, ThousandsAreGroupedInNotices) {
  FileSet::Result r;
  r.ExcludedFiles = 1234;
  EXPECT_EQ(Ignored(r, false), "zkt: 1,234 files excluded (.gitignore and others; --no-ignore includes them)");
  EXPECT_FALSE(Ignored(FileSet::Result{}, true));
}

TEST_F(FileSetTest, SplitsAndTellsSeveralFilesFromOne) {
  // Separators inside balanced braces do not count: "{a b,c}.log" stays whole, and in "{a
  // b}.log,c" only the comma splits. An unbalanced brace protects nothing, so "a{b,c" is cut at
  // its comma.
  struct Case {
    std::string spec;
    Strings items;
  } cases[] = {
      {"a.log,b.log", {"a.log", "b.log"}},
      {"a.log b.log", {"a.log", "b.log"}},
      {"{a,b}.log c.log", {"{a,b}.log", "c.log"}},
      {"{a b,c}.log", {"{a b,c}.log"}},
      {"{a b}.log,c", {"{a b}.log", "c"}},
      {"a{b,c", {"a{b", "c"}},
      {"a{b c", {"a{b", "c"}},
      {"  ", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(FileSet::Split(c.spec), c.items) << c.spec;

  std::string comma = dir_.Write("a,b.log", "x");
  std::string plain = dir_.Write("plain.log", "x");
  // The file exists, but the comma in its name makes the argument count as several, in line with
  // how Expand splits it below.
  EXPECT_TRUE(FileSet::IsMultiple(comma));
  EXPECT_FALSE(FileSet::IsMultiple(plain));
  // Being absent does not make a name several; it has no separator, wildcard or alternatives.
  EXPECT_FALSE(FileSet::IsMultiple(dir_ / "missing.log"));
  EXPECT_TRUE(FileSet::IsMultiple(dir_ / "*.log"));
  EXPECT_TRUE(FileSet::IsMultiple("a.log b.log"));
  EXPECT_TRUE(FileSet::IsMultiple("{a,b}.log"));
  // Braces around a single choice offer no alternatives.
  EXPECT_FALSE(FileSet::IsMultiple("{a}.log"));
  // An existing name with a comma is split at the comma.
  EXPECT_EQ(Expand("a,b.log").Missing, (Strings{"a", "b.log"}));
  EXPECT_EQ(FileSet::SeparatorOf(), "/");
}

TEST(FileSetNames, MatchIgnoringCase) {
  struct Case {
    std::string pattern, name;
    bool want;
  } cases[] = {
      {"*.log", "A.LOG", true},   {"*.log", "a.log.gz", false}, {"?", "日", true},      {"??", "日", false},
      {"É*", "été", true},        {"*Ж*", "жук", true},          {"a*b*c", "aXbYc", true}, {"a*b*c", "aXbY", false},
      {"*", "", true},            {"[ab]", "a", false},          {"*.*", "noext", false}, {"x?z", "xyz", true},
  };
  for (const Case& c : cases) EXPECT_EQ(FileSet::MatchesName(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
}

TEST(FileSetDerived, SuffixesOnlyGrow) {
  FileSet::ExcludeFromWildcards({".tnkz"});
  // ".TNKZ" differs from the registered ending only in case and adds nothing, while ".part" is
  // new; both must be recognised afterwards.
  FileSet::ExcludeFromWildcards({".TNKZ", ".part"});
  EXPECT_TRUE(FileSet::IsDerived("x.tnkz"));
  EXPECT_TRUE(FileSet::IsDerived("x.PART"));
  EXPECT_FALSE(FileSet::IsDerived("x.log"));
}

// Every file below the root that a wildcard walk finds agrees with git's
// list of untracked files that are not ignored.
TEST(FileSetWalk, AgreesWithGitOnRandomRepositories) {
  // The seeds are fixed, so a failure can be repeated from the number printed with it.
  for (uint32_t seed = 101; seed <= 120; ++seed) {
    ScratchDir dir(ScratchDir::Placement::OutsideRepositories);
    RandomRepository repo(dir, seed);
    FileSet::Result ours = FileSet::Expand("**", repo.Root(), {}, ProcessFolders());
    std::set<std::string> got(ours.Files.begin(), ours.Files.end());
    std::set<std::string> want;
    // With -z git ends each path with a zero byte and does not quote unusual names, so the loop
    // below can cut the output exactly.
    std::string listed = Shell("cd " + Quote(repo.Root()) +
                               " && GIT_CONFIG_NOSYSTEM=1 git ls-files -z --others --exclude-standard");
    size_t start = 0;
    while (start < listed.size()) {
      size_t end = listed.find('\0', start);
      std::string path = listed.substr(start, end - start);
      start = end + 1;
      // Git lists names that start with a dot while a wildcard never does, so a path with such a
      // segment anywhere is taken out before comparing.
      bool hidden = path.starts_with(".") || path.find("/.") != std::string::npos;
      if (!hidden) want.insert(path);
    }
    EXPECT_EQ(got, want) << "seed " << seed;
    // The set would hide a file listed twice, so the plain count is compared as well.
    EXPECT_EQ(ours.Files.size(), got.size());
  }
}

}  // namespace
}  // namespace tarnik::core
