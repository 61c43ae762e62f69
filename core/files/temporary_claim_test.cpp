/*
 * Checks that a claimed temporary file survives sweeps for as long as its claim is held, and can
 * be removed once the claim is released or its process is killed. Claims are tried within one
 * process, where each open of the file has its own lock, and across a fork through ClaimInChild.
 */
#include "core/files/temporary_claim.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "core/text/test_files.h"
#include "runtime/errors.h"

namespace tarnik::core {
namespace {

namespace fs = std::filesystem;

using test_files::Listing;

// A process of its own that claims `path` and then waits to be killed, as a
// run still writing its temporary file.
pid_t ClaimInChild(const std::string& path) {
  // The pipe tells the parent when the claim is in place; without it a sweep could run before the
  // child has made the file.
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    // Made after the fork, so the parent holds no copy of the descriptor that would keep the lock
    // alive once the child is killed.
    TemporaryClaim claim = TemporaryClaim::Create(path);
    (void)!::write(ready[1], "y", 1);
    ::pause();
    _exit(0);
  }
  ::close(ready[1]);
  char c = 'n';
  // The parent has closed its own write end, so a child that dies early gives end of file here
  // instead of a hang.
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  return pid;
}

TEST(TemporaryClaim, AClaimedFileStaysUntilItsClaimGoes) {
  const std::string folder = test_files::MakeTempDir();
  const std::string path = folder + "/a.tnkz.0123abcd.building";
  TemporaryClaim claim = TemporaryClaim::Create(path);
  EXPECT_TRUE(claim.Held());
  EXPECT_FALSE(TemporaryClaim::RemoveUnclaimed(path));
  EXPECT_TRUE(fs::exists(path));
  // Moved, the claim still holds.
  TemporaryClaim moved = std::move(claim);
  EXPECT_FALSE(claim.Held());
  EXPECT_FALSE(TemporaryClaim::RemoveUnclaimed(path));
  moved.Release();
  EXPECT_TRUE(TemporaryClaim::RemoveUnclaimed(path));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(TemporaryClaim::RemoveUnclaimed(path));
}

// The claim of a process lives exactly as long as the process: killed, it
// leaves a file any later run may remove.
TEST(TemporaryClaim, AKilledClaimantLeavesARemovableFile) {
  const std::string folder = test_files::MakeTempDir();
  const std::string path = folder + "/b.tnkz.tmp-0123abcd";
  const pid_t child = ClaimInChild(path);
  EXPECT_FALSE(TemporaryClaim::RemoveUnclaimed(path));
  EXPECT_TRUE(fs::exists(path));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(TemporaryClaim::RemoveUnclaimed(path));
  EXPECT_FALSE(fs::exists(path));
}

TEST(TemporaryClaim, ASweepTakesOnlyUnclaimedFilesItIsAskedFor) {
  const std::string folder = test_files::MakeTempDir();
  test_files::WriteFile(folder + "/left.tmp", "a killed run's");
  test_files::WriteFile(folder + "/other.txt", "not a temporary");
  fs::create_directory(folder + "/dir.tmp");
  fs::create_symlink(folder + "/other.txt", folder + "/link.tmp");
  TemporaryClaim live = TemporaryClaim::Create(folder + "/live.tmp");
  // Each survivor has its own reason: other.txt fails the name test, dir.tmp and link.tmp are not
  // regular files, and live.tmp is locked.
  TemporaryClaim::RemoveUnclaimedIn(folder, [](std::string_view name) { return name.ends_with(".tmp"); });
  EXPECT_EQ(Listing(folder), (std::set<std::string>{"other.txt", "dir.tmp", "link.tmp", "live.tmp"}));
  // A folder that cannot be opened ends the sweep without an exception.
  TemporaryClaim::RemoveUnclaimedIn(folder + "/missing", [](std::string_view) { return true; });
}

TEST(TemporaryClaim, CreatingAnExistingFileFails) {
  const std::string folder = test_files::MakeTempDir();
  test_files::WriteFile(folder + "/there", "x");
  EXPECT_THROW(TemporaryClaim::Create(folder + "/there"), IoError);
  EXPECT_FALSE(TemporaryClaim::TryCreate(folder + "/there").has_value());
  EXPECT_EQ(test_files::ReadFile(folder + "/there"), "x");
  EXPECT_THROW(TemporaryClaim::Create(folder + "/no/such/folder"), IoError);
}

}  // namespace
}  // namespace tarnik::core
