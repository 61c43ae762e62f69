#include "container/sections/build_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <utility>

#include "core/text/test_files.h"

namespace tarnik::qor {
namespace {

namespace fs = std::filesystem;

// Runs `child` in a forked process that keeps running until the pipe closes
// or it is killed; returns once the child has signalled readiness.
struct Child {
  pid_t pid = -1;
  int stop_fd = -1;
  Child() = default;
  Child(Child&& o) noexcept : pid(std::exchange(o.pid, -1)), stop_fd(std::exchange(o.stop_fd, -1)) {}
  Child& operator=(Child&&) = delete;
  ~Child() { Kill(); }
  void Kill() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (stop_fd >= 0) close(stop_fd);
    stop_fd = -1;
  }
};

// A child process that takes the lock of `container` and holds it; `took`
// tells whether it got it.
Child HoldInChild(const std::string& container, bool& took) {
  int ready[2], stop[2];
  EXPECT_EQ(pipe(ready), 0);
  EXPECT_EQ(pipe(stop), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(stop[1]);
    auto lock = BuildLock::TryTake(container);
    char c = lock ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    char buf;
    (void)!read(stop[0], &buf, 1);  // until the parent closes or kills
    _exit(0);
  }
  close(ready[1]);
  close(stop[0]);
  char c = 'n';
  EXPECT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  took = c == 'y';
  Child child;
  child.pid = pid;
  child.stop_fd = stop[1];
  return child;
}

TEST(BuildLock, ExcludesWithinAndAcrossProcesses) {
  const std::string container = core::test_files::MakeTempDir() + "/a.log.tnkz";
  const std::string lock_path = BuildLock::PathFor(container);
  {
    auto lock = BuildLock::TryTake(container);
    ASSERT_TRUE(lock);
    EXPECT_EQ(core::test_files::ReadFile(lock_path), std::to_string(getpid()));
    EXPECT_FALSE(BuildLock::TryTake(container)) << "a second build in the same process is refused";
    EXPECT_FALSE(BuildLock::Stale(lock_path));
    EXPECT_TRUE(BuildLock::Held(lock_path));
    bool took = true;
    Child child = HoldInChild(container, took);
    EXPECT_FALSE(took);
  }
  EXPECT_FALSE(fs::exists(lock_path)) << "releasing deletes the lock file";

  bool took = false;
  Child holder = HoldInChild(container, took);
  ASSERT_TRUE(took);
  EXPECT_FALSE(BuildLock::TryTake(container)) << "a live holder keeps the lock";
  EXPECT_TRUE(fs::exists(lock_path));
  holder.Kill();  // the holder dies without releasing
  EXPECT_TRUE(fs::exists(lock_path));
  EXPECT_TRUE(BuildLock::Stale(lock_path));
  auto lock = BuildLock::TryTake(container);
  ASSERT_TRUE(lock) << "a dead holder's lock is taken over";
  EXPECT_EQ(core::test_files::ReadFile(lock_path), std::to_string(getpid()));
}

TEST(BuildLock, LeftoverFilesDoNotBlock) {
  const std::string dir = core::test_files::MakeTempDir();
  const std::string container = dir + "/b.tnkz";
  // Whatever a dead or foreign writer left in the file: an id, letters, nothing.
  for (const char* text : {"999999", "abc", "", "1"}) {
    core::test_files::WriteFile(BuildLock::PathFor(container), text);
    EXPECT_TRUE(BuildLock::Stale(BuildLock::PathFor(container)));
    auto lock = BuildLock::TryTake(container);
    EXPECT_TRUE(lock) << '"' << text << '"';
  }
  EXPECT_FALSE(BuildLock::Stale(dir + "/missing.x.lock"));
  EXPECT_FALSE(BuildLock::Held(dir + "/missing.x.lock"));
}

// Whatever is at the lock's name is never written through or cut: a link
// is not followed (the lock is then not taken), and a file left there (here
// a hard link to a file someone keeps) only loses its name to a new lock
// file of the taker's own.
TEST(BuildLock, NeverWritesIntoWhatIsAtItsName) {
  const std::string dir = core::test_files::MakeTempDir();
  const std::string container = dir + "/e.tnkz";
  const std::string kept = dir + "/kept.conf";
  core::test_files::WriteFile(kept, "precious settings\n");
  fs::create_symlink(kept, BuildLock::PathFor(container));
  EXPECT_FALSE(BuildLock::TryTake(container));
  EXPECT_EQ(core::test_files::ReadFile(kept), "precious settings\n");
  fs::remove(BuildLock::PathFor(container));

  fs::create_hard_link(kept, BuildLock::PathFor(container));
  {
    auto lock = BuildLock::TryTake(container);
    ASSERT_TRUE(lock) << "a lock file nobody holds is taken over";
    EXPECT_EQ(core::test_files::ReadFile(BuildLock::PathFor(container)), std::to_string(getpid()));
    EXPECT_EQ(core::test_files::ReadFile(kept), "precious settings\n");
  }
  EXPECT_FALSE(fs::exists(BuildLock::PathFor(container)));
  EXPECT_EQ(core::test_files::ReadFile(kept), "precious settings\n");
}

TEST(BuildLock, UnwritableFolderGivesNothing) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  const std::string dir = core::test_files::MakeTempDir() + "/ro";
  fs::create_directory(dir);
  chmod(dir.c_str(), 0555);
  EXPECT_FALSE(BuildLock::TryTake(dir + "/c.tnkz"));
  chmod(dir.c_str(), 0755);
}

TEST(BuildLock, ManyTakersOneWinner) {
  const std::string container = core::test_files::MakeTempDir() + "/d.tnkz";
  std::vector<Child> children;
  int winners = 0;
  for (int i = 0; i < 6; ++i) {
    bool took = false;
    children.push_back(HoldInChild(container, took));
    winners += took;
  }
  EXPECT_EQ(winners, 1);
}

}  // namespace
}  // namespace tarnik::qor
