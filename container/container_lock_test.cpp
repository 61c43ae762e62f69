#include "container/container_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "runtime/scratch_dir.h"

namespace tarnik::qor {
namespace {

void Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

PosixFile OpenForWriting(const std::string& path) { return PosixFile(::open(path.c_str(), O_RDWR)); }

TEST(ContainerLock, NothingIsHeldWithoutARegularFile) {
  ScratchDir dir;
  if (dir.Path().empty()) GTEST_SKIP();
  const ContainerLock missing = ContainerLock::Read(dir / "none.tnkz", 1);
  EXPECT_FALSE(missing.Held());
  EXPECT_FALSE(missing.Busy());
  const ContainerLock folder = ContainerLock::Read(dir.Path(), 1);
  EXPECT_FALSE(folder.Held());
  EXPECT_FALSE(folder.Busy());
}

// Readers share the container; an append in place takes it alone, and
// only once every reader has let go. The locks hold between two opens of
// one process as between processes.
TEST(ContainerLock, ReadersShareItAndAWriterTakesItAlone) {
  ScratchDir dir;
  if (dir.Path().empty()) GTEST_SKIP();
  const std::string path = dir / "c.tnkz";
  Write(path, "container");
  const PosixFile writer = OpenForWriting(path);
  ASSERT_TRUE(writer.IsOpen());

  ContainerLock first = ContainerLock::Read(path, 1);
  ContainerLock second = ContainerLock::Read(path, 1);
  EXPECT_TRUE(first.Held());
  EXPECT_TRUE(second.Held());
  EXPECT_FALSE(ContainerLock::WriteThrough(writer, 2));
  first.Release();
  EXPECT_FALSE(ContainerLock::WriteThrough(writer, 1)) << "taken while a reader is left";
  second.Release();
  ASSERT_TRUE(ContainerLock::WriteThrough(writer, 1));

  const ContainerLock arriving = ContainerLock::Read(path, 2);
  EXPECT_FALSE(arriving.Held());
  EXPECT_TRUE(arriving.Busy());
  const PosixFile other = PosixFile::OpenRead(path);
  EXPECT_FALSE(ContainerLock::ReadThrough(other, 1));
  ContainerLock::Unlock(writer);
  EXPECT_TRUE(ContainerLock::ReadThrough(other, 1));
  EXPECT_TRUE(ContainerLock::Read(path, 1).Held());
}

// A shared lock taken through a descriptor lives as long as any copy of
// that open does.
TEST(ContainerLock, ALockThroughAFileLivesWithItsCopies) {
  ScratchDir dir;
  if (dir.Path().empty()) GTEST_SKIP();
  const std::string path = dir / "c.tnkz";
  Write(path, "container");
  const PosixFile writer = OpenForWriting(path);
  PosixFile pinned = PosixFile::OpenRead(path);
  ASSERT_TRUE(ContainerLock::ReadThrough(pinned, 1));
  PosixFile copy = pinned.Duplicate();
  pinned.Close();
  EXPECT_FALSE(ContainerLock::WriteThrough(writer, 1));
  copy.Close();
  EXPECT_TRUE(ContainerLock::WriteThrough(writer, 1));
}

// A lock on a container that has been replaced since (an append that wrote
// beside its readers) no longer names the path; a path through a link
// names the file it leads to.
TEST(ContainerLock, KnowsWhetherThePathStillNamesTheLockedFile) {
  ScratchDir dir;
  if (dir.Path().empty()) GTEST_SKIP();
  const std::string path = dir / "c.tnkz";
  Write(path, "old");
  ASSERT_EQ(::symlink(path.c_str(), (dir / "link.tnkz").c_str()), 0);
  const ContainerLock through_link = ContainerLock::Read(dir / "link.tnkz", 1);
  ASSERT_TRUE(through_link.Held());
  EXPECT_TRUE(through_link.Names(path));
  const ContainerLock lock = ContainerLock::Read(path, 1);
  ASSERT_TRUE(lock.Held());
  EXPECT_TRUE(lock.Names(path));
  Write(dir / "new.tnkz", "new");
  ASSERT_EQ(std::rename((dir / "new.tnkz").c_str(), path.c_str()), 0);
  EXPECT_FALSE(lock.Names(path));
  EXPECT_TRUE(ContainerLock::Read(path, 1).Names(path));
}

}  // namespace
}  // namespace tarnik::qor
