/*
 * Checks the archive!entry notation against real files: splitting, the predicates, and expansion
 * with wildcards, repeats, links, file facts and ignore rules. The fixture builds small archives
 * and plain files in a scratch folder and makes it the current folder, so the tests can use
 * relative names. The expected lists depend on exactly which files it writes: one more .log file
 * at its top would turn up in the "*.log" expansions.
 */
#include "container/format/zip_entry_spec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>

#include "runtime/scratch_dir.h"

namespace tarnik::qor {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using core::FileSet;

std::string MakeZip(const ScratchDir& dir, const std::string& name, const std::string& member) {
  std::string path = dir / name;
  fs::create_directories(fs::path(path).parent_path());
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  // libzip does not copy this buffer and reads it only in zip_close, so it has to live until then.
  // The size passed below leaves out the terminating zero.
  static const char content[] = "content\n";
  zip_file_add(archive, member.c_str(), zip_source_buffer(archive, content, sizeof content - 1, 0), 0);
  // The archive reaches the disk only here; the calls before merely queue the member.
  EXPECT_EQ(zip_close(archive), 0);
  return path;
}

// Runs the test from inside the scratch folder, as the expansion works
// from the current folder.
class ZipEntrySpecTest : public ::testing::Test {
 protected:
  // old_ is initialized before the body changes the current folder, so it holds the folder to go
  // back to.
  ZipEntrySpecTest() : dir_(ScratchDir::Placement::OutsideRepositories), old_(fs::current_path()) {
    fs::current_path(dir_.Path());
    MakeZip(dir_, "logs.zip", "a.txt");
    MakeZip(dir_, "more/b.zip", "a.txt");
    MakeZip(dir_, "more/c.zip", "a.txt");
    MakeZip(dir_, "report.docx", "word/document.xml");
    MakeZip(dir_, "book.zip", "xl/workbook.xml");
    // Has the extension of an archive but not the content, for the cases where the probe has to
    // say no.
    dir_.Write("fake.zip", "plain text, not an archive\n");
    dir_.Write("a.log", "x");
    dir_.Write("b.log", "x");
  }
  // Runs before the members are destroyed, so the scratch folder is no longer the current one when
  // dir_ goes away.
  ~ZipEntrySpecTest() override { fs::current_path(old_); }

  // The bytes of logs.zip, for archives under other names.
  std::string ZipBytes() const { return ScratchDir::Read(dir_ / "logs.zip"); }

  ScratchDir dir_;
  fs::path old_;
};

// Needs no files, as Split never looks at the disk. An entry that is present but empty ("a.zip!")
// must stay distinct from no entry at all ("a.zip").
TEST(ZipEntrySpecSplit, SplitsAtTheFirstBang) {
  EXPECT_EQ(ZipEntrySpec::Split("a!b!c"), (std::pair<std::string, std::optional<std::string>>{"a", "b!c"}));
  EXPECT_EQ(ZipEntrySpec::Split("a.zip"), (std::pair<std::string, std::optional<std::string>>{"a.zip", std::nullopt}));
  EXPECT_EQ(ZipEntrySpec::Split("a.zip!"), (std::pair<std::string, std::optional<std::string>>{"a.zip", ""}));
  EXPECT_EQ(ZipEntrySpec::Split("!x"), (std::pair<std::string, std::optional<std::string>>{"", "x"}));
}

// Runs each spec through all three predicates. IsEntrySpec has no Office check of its own, so the
// false for "report.docx!word/x.xml" rests on the input probe not accepting that file as a ZIP.
TEST_F(ZipEntrySpecTest, TellsEntrySpecsArchivesAndBundles) {
  struct Case {
    std::string spec;
    bool entry_spec, zip_file, needs_bundle;
  } cases[] = {
      {"logs.zip!*.txt", true, false, true},
      {"logs.zip", false, true, true},
      {dir_ / "logs.zip", false, true, true},
      {"missing.zip!*.txt", false, false, true},  // the "*" alone asks for a bundle
      {"missing.zip!x.txt", false, false, false},
      {"fake.zip!x.txt", false, false, false},
      {"fake.zip", false, false, false},
      {"report.docx", false, false, false},
      {"report.docx!word/x.xml", false, false, false},
      {"book.zip", false, false, false},  // an Excel workbook under a .zip name
      {"a.log", false, false, false},
      {"a.log,b.log", false, false, true},
      {"*.log", false, false, true},
      {"a.log,logs.zip!*.txt", false, false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZipEntrySpec::IsEntrySpec(c.spec), c.entry_spec) << c.spec;
    EXPECT_EQ(ZipEntrySpec::IsZipFile(c.spec), c.zip_file) << c.spec;
    EXPECT_EQ(ZipEntrySpec::NeedsBundle(c.spec), c.needs_bundle) << c.spec;
  }
  EXPECT_TRUE(ZipEntrySpec::Contains("a.log, logs.zip!*.txt"));
  EXPECT_TRUE(ZipEntrySpec::Contains("logs.zip!*.txt b.log"));
  // Each item fails for another reason: no entry part, an archive that does not probe as ZIP, and
  // an archive that does not exist.
  EXPECT_FALSE(ZipEntrySpec::Contains("a.log,fake.zip!x,missing.zip!y"));
}

TEST_F(ZipEntrySpecTest, ExpandsArchivesWithTheirEntryPatterns) {
  FileSet::Result r = ZipEntrySpec::Expand("more/*.zip!*.txt, a.log, none/*.zip!x, a.log, logs.zip!dir/a.txt");
  // The wildcard before the "!" is expanded into two archives, while the one after it is kept as
  // text. The second a.log is dropped, and the spaces after the commas do not get into the names.
  EXPECT_EQ(r.Files, (Strings{"more/b.zip!*.txt", "more/c.zip!*.txt", "a.log", "logs.zip!dir/a.txt"}));
  EXPECT_EQ(r.Missing, Strings{"none/*.zip!x"});
  EXPECT_FALSE(r.MissingOnlyIgnored);
  EXPECT_FALSE(r.ExtraRulesUsed);
}

TEST_F(ZipEntrySpecTest, ListsAFileNamedTwiceOnce) {
  // Creates the folder that "sub/../a.log" passes through; "*.log" does not reach into it, so
  // c.log stays out of the result.
  dir_.Write("sub/c.log", "x");
  fs::create_symlink("a.log", dir_ / "link.log");
  // a.log is reached by wildcard, plain name, "./", link and "sub/..", all with one device and
  // inode. The name that comes first is the one listed.
  FileSet::Result r = ZipEntrySpec::Expand("*.log,a.log,./a.log,link.log,sub/../a.log,logs.zip!*.txt,logs.zip!*.txt,"
                                           "logs.zip!a.txt");
  // The link names a.log itself; the same archive with another entry text is
  // another input.
  EXPECT_EQ(r.Files, (Strings{"a.log", "b.log", "logs.zip!*.txt", "logs.zip!a.txt"}));
  EXPECT_TRUE(r.Missing.empty());
}

// What the file-set expansion saw of each file goes along with it; an
// archive's facts are not those of the members named through it.
TEST_F(ZipEntrySpecTest, FactsGoAlongWithTheFilesTheyDescribe) {
  fs::create_symlink("a.log", dir_ / "link.log");
  // link.log is dropped together with its facts, which keeps the two lists in step. logs.zip is
  // still listed after "logs.zip!*.txt", because the entry text is part of the identity.
  FileSet::Result r = ZipEntrySpec::Expand("*.log,link.log,logs.zip!*.txt,logs.zip");
  ASSERT_EQ(r.Files, (Strings{"a.log", "b.log", "logs.zip!*.txt", "logs.zip"}));
  ASSERT_EQ(r.Facts.size(), r.Files.size());
  // Index 2 is the archive member, checked below to have no facts.
  for (size_t i : {0, 1, 3}) {
    struct stat st;
    ASSERT_EQ(::stat(r.Files[i].c_str(), &st), 0);
    ASSERT_TRUE(r.Facts[i]) << r.Files[i];
    EXPECT_EQ(*r.Facts[i], core::FileFacts::Of(st)) << r.Files[i];
  }
  EXPECT_FALSE(r.Facts[2]);
}

TEST_F(ZipEntrySpecTest, AFileWhoseNameHoldsABangIsThatFile) {
  dir_.Write("a!b.log", "x");
  // A real archive with a "!" in its name, made from the bytes of logs.zip so that the probe
  // accepts it.
  dir_.Write("odd!name.zip", ZipEntrySpecTest::ZipBytes());
  FileSet::Result r = ZipEntrySpec::Expand("a!b.log,logs.zip!a.txt");
  EXPECT_EQ(r.Files, (Strings{"a!b.log", "logs.zip!a.txt"}));
  using Split = std::pair<std::string, std::optional<std::string>>;
  EXPECT_EQ(ZipEntrySpec::SplitInput("a!b.log"), (Split{"a!b.log", std::nullopt}));
  // The search stops at the first "!" that follows a ZIP archive; later ones belong to the entry
  // text.
  EXPECT_EQ(ZipEntrySpec::SplitInput("logs.zip!sub!x.txt"), (Split{"logs.zip", "sub!x.txt"}));
  EXPECT_EQ(ZipEntrySpec::SplitInput("odd!name.zip!a.txt"), (Split{"odd!name.zip", "a.txt"}));
  // No left part exists as a file, so the fallback to the first "!" applies.
  EXPECT_EQ(ZipEntrySpec::SplitInput("gone.zip!a.txt"), (Split{"gone.zip", "a.txt"}));
  EXPECT_EQ(ZipEntrySpec::SplitInput("a.log"), (Split{"a.log", std::nullopt}));
}

TEST_F(ZipEntrySpecTest, AddsUpWhatIgnoreRulesLeftOut) {
  dir_.Write(".ignore", "c.zip\n*.log\nold/\n");
  dir_.Write("old/x.log", "x");
  std::string rules = dir_.Write("extra.rules", "b.zip\n");
  FileSet::Result r = ZipEntrySpec::Expand("more/*.zip!*.txt,*.log,**/x.log");
  EXPECT_EQ(r.Files, Strings{"more/b.zip!*.txt"});
  // The first item still has b.zip and so is not missing. The other two matched only ignored
  // things, which puts them in both lists.
  EXPECT_EQ(r.Missing, (Strings{"*.log", "**/x.log"}));
  ASSERT_TRUE(r.MissingOnlyIgnored);
  EXPECT_EQ(*r.MissingOnlyIgnored, (Strings{"*.log", "**/x.log"}));
  EXPECT_EQ(r.ExcludedFiles, 3);    // c.zip, a.log, b.log
  EXPECT_EQ(r.ExcludedFolders, 1);  // old, which only the "**" walk came by
  EXPECT_EQ(r.MissingNotice("*.log", "zkt").en,
            "zkt: nothing matched: *.log (excluded by .gitignore or the like; --no-ignore includes them)");

  // The extra rules leave out b.zip on top of the c.zip already ignored, so the pattern has
  // nothing left.
  core::IgnoreOptions options{true, Strings{rules}, true};
  FileSet::Result with_extra = ZipEntrySpec::Expand("more/*.zip!*.txt", options);
  EXPECT_TRUE(with_extra.Files.empty());
  EXPECT_TRUE(with_extra.ExtraRulesUsed);
  // With the first option false the .ignore file has no effect either, and both archives come
  // back.
  EXPECT_EQ(ZipEntrySpec::Expand("more/*.zip!*.txt", core::IgnoreOptions{false, std::nullopt, true}).Files,
            (Strings{"more/b.zip!*.txt", "more/c.zip!*.txt"}));
}

}  // namespace
}  // namespace tarnik::qor
