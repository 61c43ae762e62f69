/*
 * Checks the path helpers against real files in a scratch folder and against plain strings. Files
 * that exist are expected to compare by identity, missing ones by the name they would get. The
 * link test needs a file system that tells letter case apart, because C.log and c.log must exist
 * there as two files.
 */
#include "core/files/file_paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/scratch_dir.h"

namespace tarnik::core {
namespace {

namespace fs = std::filesystem;

TEST(FilePaths, SamePathIgnoresCaseAndRelativeSpelling) {
  const std::string here = fs::current_path().string();
  EXPECT_TRUE(FilePaths::SamePath("x.tnkz", here + "/x.tnkz"));
  EXPECT_TRUE(FilePaths::SamePath("sub/../X.TNKZ", here + "/x.tnkz"));
  EXPECT_FALSE(FilePaths::SamePath("y.tnkz", here + "/x.tnkz"));
}

TEST(FilePaths, SameFileWhateverTheSpellingOrLink) {
  ScratchDir dir;
  dir.Write("a.log", "a\n");
  dir.Write("b.log", "b\n");
  dir.Write("C.log", "c\n");
  dir.Write("c.log", "c\n");
  dir.Mkdir("sub");
  fs::create_symlink("a.log", dir / "link.log");
  // The target of this link does not exist and takes a detour through sub, so there is no inode to
  // compare; the match further down needs the link followed and its path normalised.
  fs::create_symlink("sub/../a.log.tnkz", dir / "future.tnkz");
  fs::create_hard_link(dir / "a.log", dir / "hard.log");
  const std::string a = dir / "a.log";
  const std::string relative = fs::relative(a).string();
  for (const std::string& spelling :
       {relative, dir / "./a.log", dir / "sub/../a.log", dir / "link.log", dir / "hard.log"}) {
    EXPECT_TRUE(FilePaths::SameFile(spelling, a)) << spelling;
  }
  // Not there yet: the name it will have, through a link too.
  EXPECT_TRUE(FilePaths::SameFile(dir / "future.tnkz", dir / "a.log.tnkz"));
  // Neither file exists, so letter case is ignored here, unlike for C.log and c.log below.
  EXPECT_TRUE(FilePaths::SameFile(dir / "A.LOG.TNKZ", dir / "./a.log.tnkz"));
  EXPECT_FALSE(FilePaths::SameFile(dir / "b.log", a));
  EXPECT_FALSE(FilePaths::SameFile(dir / "C.log", dir / "c.log")) << "two files that differ in letter case only";
  EXPECT_FALSE(FilePaths::SameFile(dir / "x.log", a));
}

TEST(FilePaths, TryDeleteIsQuiet) {
  ScratchDir dir;
  std::string file = dir.Write("gone.txt", "x");
  FilePaths::TryDelete(file);
  EXPECT_FALSE(fs::exists(file));
  // The second deletion finds nothing and the next one lacks even a parent folder; an exception
  // from either would fail the test.
  FilePaths::TryDelete(file);
  FilePaths::TryDelete(dir / "no/such/folder/file");
}

TEST(FilePaths, SafeRelativeAndStripExtension) {
  EXPECT_EQ(FilePaths::SafeRelative("a/b/c.log"), "a/b/c.log");
  EXPECT_EQ(FilePaths::SafeRelative("/var/log/x.log"), "x.log");
  EXPECT_EQ(FilePaths::SafeRelative("../secret.log"), "secret.log");
  EXPECT_EQ(FilePaths::SafeRelative("a\\..\\b.log"), "b.log");
  // Two dots inside a longer segment are no parent step, so the path stays whole.
  EXPECT_EQ(FilePaths::SafeRelative("a..b/c.log"), "a..b/c.log");
  EXPECT_EQ(FilePaths::StripExtension("X.LOG.BZIP2", CompressedKind::Bzip2), "X.LOG");
  EXPECT_EQ(FilePaths::StripExtension("x.log.zst", CompressedKind::Gzip), "x.log.zst");
}

}  // namespace
}  // namespace tarnik::core
