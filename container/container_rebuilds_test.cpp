/*
 * Runs the marks against real temporary files that are replaced, extended or removed between the
 * read and the mark. The marks last for the whole process, so the tests use a file name of their
 * own for each case.
 */
#include "container/container_rebuilds.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <fstream>
#include <string>

#include "core/text/test_files.h"

namespace tarnik::qor {
namespace {

using core::test_files::WriteFile;
using core::test_files::WriteTempFile;

// The new file is written while the old one still exists, so the two have different inodes and the
// rename leaves the path naming another file.
void Replace(const std::string& path) {
  WriteFile(path + ".new", "another container");
  ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
}

// Keeps the inode but adds 8 bytes, so it is the size in the identity that tells the file has
// changed.
void Extend(const std::string& path) {
  std::ofstream(path, std::ios::app) << "appended";
}

// A damaged container is marked only while its path still names the file
// that was read; once marked, only that file is due, not one that takes its
// name later.
TEST(ContainerRebuildsTest, MarksOnlyTheFileThatWasRead) {
  // Each row changes the file after its identity was taken, and says whether the mark must still
  // be accepted.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> before_mark;
    bool marked;
  } cases[] = {
      {"unchanged", [](const std::string&) {}, true},
      {"replaced by another run", Replace, false},
      {"extended in place", Extend, false},
      {"removed", [](const std::string& path) { ::unlink(path.c_str()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteTempFile("container bytes", std::string("m-") + c.name + ".tnkz");
    // The identity is taken before the row's change, as a reader would have it from its open.
    const ContainerDamagedError damage(path, 7, FileIdentity::OfPath(path));
    c.before_mark(path);
    EXPECT_EQ(ContainerRebuilds::MarkDamaged(damage), c.marked);
    if (c.marked) {
      EXPECT_EQ(ContainerRebuilds::Due(path), ContainerRebuilds::Reason{7});
      EXPECT_TRUE(ContainerRebuilds::IsMarked(*damage.Identity()));
      Replace(path);
    }
    // Holds for every row: refused marks left no entry, and the accepted one belongs to the file
    // just replaced.
    EXPECT_EQ(ContainerRebuilds::Due(path), std::nullopt);
  }
}

TEST(ContainerRebuildsTest, ARequestedRebuildHasNoBlockUntilOneIsFoundDamaged) {
  const std::string path = WriteTempFile("container bytes", "requested.tnkz");
  ContainerRebuilds::MarkCurrent(path);
  EXPECT_EQ(ContainerRebuilds::Due(path), ContainerRebuilds::Reason{});
  ASSERT_TRUE(ContainerRebuilds::MarkDamaged(ContainerDamagedError(path, 3, FileIdentity::OfPath(path))));
  EXPECT_EQ(ContainerRebuilds::Due(path), ContainerRebuilds::Reason{3});
  // Asking again does not forget the damage.
  ContainerRebuilds::MarkCurrent(path);
  EXPECT_EQ(ContainerRebuilds::Due(path), ContainerRebuilds::Reason{3});

  // With no file at the path there is no identity to mark, and damage that carries no identity is
  // refused before the path is looked at.
  const std::string missing = path + ".missing";
  ContainerRebuilds::MarkCurrent(missing);
  EXPECT_EQ(ContainerRebuilds::Due(missing), std::nullopt);
  EXPECT_FALSE(ContainerRebuilds::MarkDamaged(ContainerDamagedError(missing, 1, std::nullopt)));
}

}  // namespace
}  // namespace tarnik::qor
