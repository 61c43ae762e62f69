/*
 * Pins down how InvestigationIo names index files, compares paths and files, deletes quietly and
 * words its reject messages. Tests with relative names run inside a scratch folder made the
 * current folder; that setting belongs to the whole process, so they must not run in parallel
 * threads.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "investigation/investigation_io.h"
#include "runtime/scratch_dir.h"

namespace tarnik::qor::investigation {
namespace {

namespace fs = std::filesystem;

// A fresh current folder for one test, left again at its end, also when an
// assertion ends the test early.
struct InScratchFolder {
  // The destructor body runs before members are destroyed, so the process has left the scratch
  // folder by the time dir goes away.
  ScratchDir dir;
  // Initialised before the constructor body changes folder, so it holds the folder to go back to.
  const fs::path previous = fs::current_path();
  InScratchFolder() { fs::current_path(dir.Path()); }
  ~InScratchFolder() { fs::current_path(previous); }
};

TEST(InvestigationIoPaths, IndexPathOfEveryKindOfTarget) {
  InScratchFolder folder;
  const ScratchDir& dir = folder.dir;
  dir.Write("a.log", "x\n");
  dir.Write("b.log", "y\n");
  struct Case {
    std::string target;
    std::string want;
  } cases[] = {
      {"big.log", "big.log.tnkz"},
      {"big.log.tnkz", "big.log.tnkz"},
      {"BIG.LOG.TNKZ", "BIG.LOG.TNKZ"},
      {".tnkz", ".tnkz"},
      {"/var/log/x", "/var/log/x.tnkz"},
      {"a.log,b.log", (fs::path(dir.Path()) / "zq-a.log%cb.log.tnkz").string()},
      {"*.log", (fs::path(dir.Path()) / "zq-%a.log.tnkz").string()},
  };
  for (const Case& c : cases) EXPECT_EQ(InvestigationIo::IndexPathFor(c.target), c.want) << c.target;
}

TEST(InvestigationIoPaths, SamePathIgnoresCaseAndRelativeSpelling) {
  InScratchFolder folder;
  const ScratchDir& dir = folder.dir;
  EXPECT_TRUE(InvestigationIo::SamePath("x.tnkz", dir / "x.tnkz"));
  // Neither sub nor x.tnkz is created here, so the answer cannot depend on finding them on disk.
  EXPECT_TRUE(InvestigationIo::SamePath("sub/../X.TNKZ", dir / "x.tnkz"));
  EXPECT_FALSE(InvestigationIo::SamePath("y.tnkz", dir / "x.tnkz"));
}

TEST(InvestigationIoPaths, SameFileWhateverTheSpellingOrLink) {
  InScratchFolder folder;
  const ScratchDir& dir = folder.dir;
  dir.Write("a.log", "a\n");
  dir.Write("b.log", "b\n");
  // Needs a case-sensitive file system: elsewhere both writes would reach one file and the C.log
  // check below would fail.
  dir.Write("C.log", "c\n");
  dir.Write("c.log", "c\n");
  dir.Mkdir("sub");
  fs::create_symlink("a.log", "link.log");
  // A link whose target does not exist yet; the detour through sub leads to a.log.tnkz.
  fs::create_symlink("sub/../a.log.tnkz", "future.tnkz");
  fs::create_hard_link("a.log", "hard.log");
  for (const std::string& spelling : {std::string("a.log"), std::string("./a.log"), std::string("sub/../a.log"),
                                      dir / "a.log", std::string("link.log"), std::string("hard.log")}) {
    EXPECT_TRUE(InvestigationIo::SameFile(spelling, "a.log")) << spelling;
  }
  // Not there yet: the name it will have, through a link too.
  EXPECT_TRUE(InvestigationIo::SameFile("future.tnkz", "a.log.tnkz"));
  // Neither name exists, so letter case is ignored, unlike for the existing pair C.log and c.log.
  EXPECT_TRUE(InvestigationIo::SameFile("A.LOG.TNKZ", "./a.log.tnkz"));
  EXPECT_FALSE(InvestigationIo::SameFile("b.log", "a.log"));
  EXPECT_FALSE(InvestigationIo::SameFile("C.log", "c.log")) << "two files that differ in letter case only";
  EXPECT_FALSE(InvestigationIo::SameFile("x.log", "a.log"));
}

TEST(InvestigationIoPaths, TryDeleteIsQuiet) {
  ScratchDir dir;
  std::string file = dir.Write("gone.txt", "x");
  InvestigationIo::TryDelete(file);
  EXPECT_FALSE(fs::exists(file));
  // The file is already gone now, and next even its folder is missing; an exception from either
  // call would fail the test.
  InvestigationIo::TryDelete(file);
  InvestigationIo::TryDelete(dir / "no/such/folder/file");
}

TEST(InvestigationIoPaths, RejectTexts) {
  using core::CompressedReject;
  struct Case {
    CompressedReject reason;
    std::string want;
  } cases[] = {
      {CompressedReject::NotGzip, "cannot read as gzip (the contents are not gzip; the file may be another format): p"},
      {CompressedReject::NotZip, "cannot read as zip (the contents are not zip; the file may be another format): p"},
      {CompressedReject::TarArchive, "this is a tar archive holding several files; extract it first: p"},
      {CompressedReject::NestedGzip, "gzip-compressed twice; gunzip it once first: p"},
      {CompressedReject::NotText,
       "the contents are not text (an image or database compressed with gzip?); only text can be searched: p"},
      {CompressedReject::WrongFormat,
       "cannot read in the format its name suggests (the contents are not in that form): p"},
      {CompressedReject::NestedCompression, "compressed twice; decompress it once first: p"},
      {CompressedReject::Corrupt,
       "cannot read as gzip (the beginning could not be decompressed; it may be cut short or another format): p"},
      {CompressedReject::Unreadable, "cannot read (no access, or the file is in use): p"},
  };
  for (const Case& c : cases) EXPECT_EQ(InvestigationIo::RejectReason(c.reason, "p"), c.want);
}

}  // namespace
}  // namespace tarnik::qor::investigation
