/*
 * Fills one scratch folder with a file, a folder, a named pipe and links, then puts all five
 * checks to each path in a table of expected answers.
 */
#include "runtime/file_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/scratch_dir.h"

namespace tarnik {
namespace {

TEST(FileChecks, TellWhatIsAtAPath) {
  ScratchDir dir;
  const std::string file = dir.Write("file.txt", "x");
  const std::string folder = dir.Mkdir("folder");
  const std::string pipe = dir / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(file.c_str(), (dir / "to-file").c_str()), 0);
  ASSERT_EQ(::symlink(folder.c_str(), (dir / "to-folder").c_str()), 0);
  // The target is never created, so stat fails on this link while lstat finds it: the one row
  // where exists and exists_or_link differ.
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);

  // The row below file.txt asks for an entry inside a regular file; the lookup itself fails there,
  // so even the link check says no.
  struct Case {
    std::string path;
    bool exists, exists_or_link, file, regular, folder;
  } cases[] = {
      {file, true, true, true, true, false},
      {folder, true, true, false, false, true},
      {pipe, true, true, true, false, false},
      {dir / "to-file", true, true, true, true, false},
      {dir / "to-folder", true, true, false, false, true},
      {dir / "dangling", false, true, false, false, false},
      {dir / "missing", false, false, false, false, false},
      {file + "/below", false, false, false, false, false},
      {"", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(PathExists(c.path), c.exists);
    EXPECT_EQ(PathOrLinkExists(c.path), c.exists_or_link);
    EXPECT_EQ(IsFile(c.path), c.file);
    EXPECT_EQ(IsRegularFile(c.path), c.regular);
    EXPECT_EQ(IsFolder(c.path), c.folder);
  }
}

}  // namespace
}  // namespace tarnik
