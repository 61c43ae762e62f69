// The fake viewer reads what it was given from /proc: Linux only.
#if defined(__linux__)
#include "cli/viewer_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "app/scoped_environment_test_support.h"
#include "cli/compiled_regex_route.h"
#include "cli/fake_viewer_test_support.h"
#include "cli/launch_folder.h"
#include "cli/viewer_start_error.h"
#include "cli/whole_run_handoff.h"
#include "runtime/scratch_dir.h"

namespace tarnik::qor::cli {
namespace {

namespace fs = std::filesystem;
using testing::FakeViewer;
using testing::FakeViewerRecord;

// The signal masks in /proc count from bit 0 for signal 1, so SIGINT (2) is 0x2 and SIGPIPE (13)
// is 0x1000.
constexpr uint64_t Bit(int signal) { return uint64_t{1} << (signal - 1); }

// A signal disposition for the test's duration.
class SignalDisposition {
 public:
  // Installs the handler and keeps the former action, which the destructor puts back even when an
  // assertion leaves the test early.
  SignalDisposition(int signal, void (*handler)(int)) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal_, &action, &previous_);
  }
  ~SignalDisposition() { ::sigaction(signal_, &previous_, nullptr); }

 private:
  int signal_;
  struct sigaction previous_ {};
};

// What a descriptor of the test process points at, as /proc names it; an empty string when the
// link cannot be read.
std::string OwnTarget(int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// Puts the test process into the states a child would inherit (a held descriptor, two ignored
// signals, a blocked one), starts a detached viewer, and checks from the viewer's record that none
// of them came through.
TEST(ViewerProcess, ADetachedViewerGetsNoStreamsOfOursAndASessionOfItsOwn) {
  ScratchDir dir;
  FakeViewer viewer(dir / "RuvEzad", dir / "record");
  app::ScopedEnvironment env({"FAKE_VIEWER_FD", "ZKT_PASSED_ON"});
  env.Set("ZKT_PASSED_ON", "inherited");
  // A descriptor the tool holds open without close-on-exec stays behind.
  const int held = ::open(dir.Write("held.txt", "x").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  env.Set("FAKE_VIEWER_FD", std::to_string(held).c_str());
  // Ignored signals stay ignored across exec, so without the reset to defaults both would show up
  // in the viewer's mask.
  SignalDisposition pipe(SIGPIPE, SIG_IGN);
  SignalDisposition interrupt(SIGINT, SIG_IGN);
  sigset_t block, previous;
  sigemptyset(&block);
  // The child takes over the mask of the spawning thread, so SIGUSR1 has to be blocked until Start
  // has returned.
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &previous);

  StartInfo start;
  start.Program = viewer.Path();
  // No shell stands between the two programs: the empty argument, the dollar sign, the semicolon
  // and the pipe must arrive unchanged.
  start.Arguments = {"--zkq-open", "two words", "", "$HOME", "a;b|c"};
  start.Detached = true;
  start.SetEnvironment("ZK_LAUNCH_DIR", "/first");
  // Setting a name a second time replaces the first value.
  start.SetEnvironment("ZK_LAUNCH_DIR", "/launch");
  const pid_t pid = ViewerProcess::Start(start);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_EQ(ViewerProcess::Wait(pid), 0);
  ::close(held);

  const FakeViewerRecord r = viewer.Record();
  EXPECT_EQ(r.Args, start.Arguments);
  EXPECT_EQ(r.Env.at("ZK_LAUNCH_DIR"), "/launch");
  EXPECT_EQ(r.Env.at("ZKT_PASSED_ON"), "inherited");
  EXPECT_EQ(r.Stdin, "/dev/null");
  EXPECT_EQ(r.Stdout, "/dev/null");
  EXPECT_EQ(r.Pid, pid);
  // A session's id is the pid of the process that created it, so equality shows that the viewer
  // leads its own.
  EXPECT_EQ(r.Session, pid);
  EXPECT_EQ(r.IgnoredSignals & (Bit(SIGPIPE) | Bit(SIGINT)), 0u);
  EXPECT_EQ(r.BlockedSignals & Bit(SIGUSR1), 0u);
  EXPECT_FALSE(r.ProbeFdOpen);
  // /proc gives the folder with its symbolic links resolved, hence the canonical form on this
  // side.
  EXPECT_EQ(r.Cwd, fs::canonical(fs::current_path()).string());
}

// Without Detached the viewer keeps the test's standard output and session, which is what lets
// Ctrl+C in the terminal reach it.
TEST(ViewerProcess, AViewerWaitedForSharesTheTerminal) {
  ScratchDir dir;
  FakeViewer viewer(dir / "RuvEzad", dir / "record");
  StartInfo start;
  start.Program = viewer.Path();
  const pid_t pid = ViewerProcess::Start(start);
  EXPECT_EQ(ViewerProcess::Wait(pid), 0);
  const FakeViewerRecord r = viewer.Record();
  EXPECT_TRUE(r.Args.empty());
  EXPECT_EQ(r.Stdout, OwnTarget(STDOUT_FILENO));
  EXPECT_EQ(r.Session, ::getsid(0));
}

TEST(ViewerProcess, ExitCodesComeBackAsTheyAre) {
  ScratchDir dir;
  // 255 is the largest code that fits the eight bits a wait status keeps; 2 is also what Wait
  // gives when waiting itself fails.
  for (int code : {0, 1, 2, 7, 255}) {
    FakeViewer viewer(dir / ("viewer" + std::to_string(code)), dir / ("record" + std::to_string(code)), code);
    StartInfo start;
    start.Program = viewer.Path();
    EXPECT_EQ(ViewerProcess::Wait(ViewerProcess::Start(start)), code);
  }
  // The script sends SIGTERM to its own shell, so it ends by a signal and not by an exit code.
  const std::string killed = dir.Write("killed", "#!/bin/sh\nkill -TERM $$\n");
  fs::permissions(killed, fs::perms::owner_all);
  StartInfo start;
  start.Program = killed;
  EXPECT_EQ(ViewerProcess::Wait(ViewerProcess::Start(start)), 128 + SIGTERM);
}

TEST(ViewerProcess, AProgramThatCannotRunIsAStartError) {
  ScratchDir dir;
  // The file exists and is executable, but its interpreter is missing. The system reports that
  // with the same error as a missing program, so both cases expect the same text.
  const std::string bad_interpreter = dir.Write("bad", "#!/nonexistent/interpreter\n");
  fs::permissions(bad_interpreter, fs::perms::owner_all);
  for (const std::string& program : {dir / "missing", bad_interpreter}) {
    StartInfo start;
    start.Program = program;
    try {
      ViewerProcess::Start(start);
      // Reached only when Start did not throw.
      ADD_FAILURE() << program;
    } catch (const ViewerStartError& e) {
      EXPECT_EQ(std::string(e.what()), "RuvEzad (the app) could not be started: " + program +
                                           " (No such file or directory)");
      EXPECT_EQ(e.Text().ja, "RuvEzad（GUI）を起動できませんでした: " + program + "（No such file or directory）");
    }
  }
}

TEST(LaunchFolder, PassesTheCurrentFolderUnlessItCannotBeRead) {
  ScratchDir dir;
  const fs::path before = fs::current_path();
  const std::string folder = dir.Mkdir("here");
  fs::current_path(folder);
  StartInfo start;
  LaunchFolder::Pass(start);
  ASSERT_NE(start.EnvironmentValue("ZK_LAUNCH_DIR"), nullptr);
  EXPECT_EQ(*start.EnvironmentValue("ZK_LAUNCH_DIR"), fs::canonical(folder).string());
  // The folder is removed while it is still the current one, so its path can no longer be read and
  // Pass has nothing to hand over.
  fs::remove(folder);
  StartInfo gone;
  LaunchFolder::Pass(gone);
  // Goes back before the check, so that later tests do not run in a folder that is gone.
  fs::current_path(before);
  EXPECT_EQ(gone.EnvironmentValue("ZK_LAUNCH_DIR"), nullptr);
}

TEST(WholeRunHandoff, RunsTheWholeCommandLineAndGivesBackTheViewersCode) {
  ScratchDir dir;
  app::ScopedEnvironment env({"ZK_TRACE", "ZK_LAUNCH_DIR"});
  FakeViewer viewer(dir / "RuvEzad", dir / "record", 3);
  const std::vector<std::string> args = {"big.log", "^\\d+$", "-E", "-head", "5"};
  EXPECT_EQ(WholeRunHandoff::Run(viewer.Path(), args), 3);
  FakeViewerRecord r = viewer.Record();
  // The tool's arguments follow "--zkq" in their order, with the backslash in the pattern
  // untouched.
  EXPECT_EQ(r.Args, (std::vector<std::string>{"--zkq", "big.log", "^\\d+$", "-E", "-head", "5"}));
  EXPECT_FALSE(r.Env.contains("ZK_LAUNCH_DIR"));
  EXPECT_FALSE(r.Env.contains("ZK_TRACE_SPAWN_AT"));
  // The whole run stays in the terminal's session, unlike a detached start.
  EXPECT_EQ(r.Session, ::getsid(0));

  // A traced run tells the viewer when it started it.
  EXPECT_EQ(WholeRunHandoff::Run(viewer.Path(), {}, /*trace=*/true), 3);
  r = viewer.Record();
  EXPECT_EQ(r.Args, (std::vector<std::string>{"--zkq"}));
  EXPECT_TRUE(r.Env.contains("ZK_TRACE_SPAWN_AT"));

  // Ctrl+C while it runs is the viewer's; the tool's own handling is back
  // afterwards.
  struct sigaction before {};
  ::sigaction(SIGINT, nullptr, &before);
  // The start fails after Run has set SIGINT to ignored, so this covers the way out by exception.
  EXPECT_THROW(WholeRunHandoff::Run(dir / "missing", {}), ViewerStartError);
  struct sigaction after {};
  ::sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
}  // namespace tarnik::qor::cli

#endif  // defined(__linux__)
