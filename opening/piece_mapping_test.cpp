#include "opening/piece_mapping.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "runtime/scratch_dir.h"

namespace tarnik::qor {
namespace {

// A mapping of a small file, so that the fault handler is in place.
std::shared_ptr<PieceMapping> MapOf(const std::string& path) {
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string(10'000, 'm');
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::shared_ptr<PieceMapping> mapping = PieceMapping::Open(fd, 10'000);
  ::close(fd);
  return mapping;
}

// The handler takes over faults in the maps of pieces only. A SIGBUS that
// somebody sent names no address of ours and must do what it would have
// done without the handler: end the process.
TEST(PieceMappingDeathTest, ASentBusErrorEndsTheProcessAsWithoutTheHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchDir dir;
  EXPECT_EXIT(
      {
        std::shared_ptr<PieceMapping> mapping = MapOf(dir.Path() + "/m.log");
        std::shared_ptr<const void> owner;
        if (!mapping || mapping->View(0, 100, owner).size() != 100) std::_Exit(3);
        ::kill(::getpid(), SIGBUS);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGBUS), "");
}

// One that was ignored before the handler came stays ignored.
TEST(PieceMappingDeathTest, ASentBusErrorThatWasIgnoredStaysIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchDir dir;
  EXPECT_EXIT(
      {
        ::signal(SIGBUS, SIG_IGN);
        std::shared_ptr<PieceMapping> mapping = MapOf(dir.Path() + "/m.log");
        std::shared_ptr<const void> owner;
        if (!mapping || mapping->View(0, 100, owner).size() != 100) std::_Exit(3);
        ::kill(::getpid(), SIGBUS);
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

// A read of a page the file lost gives zeros and sets the flag, which
// outlives the mapping for a judgement after its last reader is done.
TEST(PieceMapping, AReadOfALostPageGivesZerosAndSetsTheFlagThatOutlivesTheMapping) {
  ScratchDir dir;
  const std::string path = dir.Path() + "/m.log";
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string(3 * 65'536, 'm');
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::shared_ptr<PieceMapping> mapping = PieceMapping::Open(fd, 3 * 65'536);
  ::close(fd);
  ASSERT_TRUE(mapping);
  std::shared_ptr<const void> owner;
  const std::span<const std::byte> view = mapping->View(0, 3 * 65'536, owner);
  ASSERT_EQ(view.size(), 3u * 65'536);
  std::shared_ptr<const std::atomic<bool>> faulted = mapping->Faulted();
  mapping.reset();
  EXPECT_FALSE(faulted->load());
  ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
  EXPECT_EQ(view[0], std::byte{'m'});
  EXPECT_EQ(view[2 * 65'536], std::byte{0});
  owner.reset();
  EXPECT_TRUE(faulted->load());
}

}  // namespace
}  // namespace tarnik::qor
