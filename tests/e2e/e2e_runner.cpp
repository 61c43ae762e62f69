/*
 * Starts zkt as a child process in a scratch folder with an environment built from nothing, and
 * collects its output and exit code. Start builds the environment, arguments and pipes, launches
 * the child and feeds its input; the ZktProcess it returns owns the child and the read ends of the
 * pipes until Wait drains and reaps it. The run options travel along, since Wait acts on some of
 * them while the child runs. ZktHold pauses a run at a named step through two FIFOs: pass its Env
 * to the run, await Reached, change the files, then Release.
 */
#include "tests/e2e/e2e_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <utility>

#ifndef ZKT_PROCESS_SHIM
#error "ZKT_PROCESS_SHIM must name the preloaded process shim"
#endif
#ifndef ZKT_BINARY
#error "ZKT_BINARY must name the zkt executable"
#endif

namespace tarnik::e2e {
namespace {

// Takes both error styles: pipe2 gives -1 and sets errno, posix_spawn returns the error number
// itself.
void CheckSys(int rc, const char* what) {
  if (rc != 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(rc > 0 ? rc : errno));
}

// Start preloads the shim and sets its variables only when this is true, and Wait then polls for
// stops. An option that relies on the shim has to be listed here too, or it has no effect by
// itself.
bool Shimmed(const ZktRunOptions& options) {
  return !options.StopOnCreate.empty() || !options.StopOnRemove.empty() || options.MaxThreads ||
         !options.InterruptOnWrite.empty() || !options.ReadOnlyFolder.empty() || !options.PlantLinkAt.empty() ||
         options.NoUnnamedFiles || !options.InterruptOnPipeWait.empty();
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ZktResult& result) {
  return out << "{code " << result.Code << "}\n--- stdout ---\n" << result.Out << "--- stderr ---\n" << result.Err;
}

// The child runs in `work`, while HOME and TMPDIR point to the other two, so what it writes there
// stays inside the scratch folder.
ZktRunner::ZktRunner() {
  dir_.Mkdir("work");
  dir_.Mkdir("home");
  dir_.Mkdir("tmp");
}

std::string ZktRunner::Work(const std::string& relative) const {
  return relative.empty() ? dir_ / "work" : dir_ / ("work/" + relative);
}

std::string ZktRunner::Home(const std::string& relative) const {
  return relative.empty() ? dir_ / "home" : dir_ / ("home/" + relative);
}

std::string ZktRunner::Write(const std::string& relative, const std::string& content) const {
  return dir_.Write("work/" + relative, content);
}

// Nothing of the test's own environment is inherited, so a developer's settings cannot change a
// result.
ZktProcess ZktRunner::Start(const std::vector<std::string>& args, const ZktRunOptions& options) const {
  std::map<std::string, std::optional<std::string>> env = {
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", Home()},
      {"TMPDIR", dir_ / "tmp"},
      {"LANG", japanese_ ? "ja_JP.UTF-8" : "en_US.UTF-8"},
  };
  if (Shimmed(options)) {
    env["LD_PRELOAD"] = ZKT_PROCESS_SHIM;
    if (!options.StopOnCreate.empty()) env["ZKT_SHIM_STOP_CREATE"] = options.StopOnCreate;
    if (!options.StopOnRemove.empty()) env["ZKT_SHIM_STOP_REMOVE"] = options.StopOnRemove;
    if (options.MaxThreads) env["ZKT_SHIM_THREADS"] = std::to_string(*options.MaxThreads);
    if (!options.InterruptOnWrite.empty()) env["ZKT_SHIM_INTERRUPT_WRITE"] = options.InterruptOnWrite;
    if (!options.ReadOnlyFolder.empty()) env["ZKT_SHIM_READONLY_DIR"] = options.ReadOnlyFolder;
    if (!options.PlantLinkAt.empty()) {
      env["ZKT_SHIM_PLANT_LINK"] = options.PlantLinkAt;
      env["ZKT_SHIM_PLANT_TARGET"] = options.PlantLinkTo;
    }
    if (options.NoUnnamedFiles) env["ZKT_SHIM_NO_UNNAMED"] = "1";
    if (!options.InterruptOnPipeWait.empty()) env["ZKT_SHIM_INTERRUPT_WAIT"] = options.InterruptOnPipeWait;
  }
  // Applied last, so a test can override any variable above, those of the shim included. An entry
  // without a value removes the variable: HOME mapped to nullopt leaves the child with no HOME.
  for (const auto& [name, value] : options.Env) env[name] = value;
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : env) {
    if (value) env_strings.push_back(name + "=" + *value);
  }
  // The pointers lead into env_strings, which must not grow from here on: a reallocation would
  // leave them dangling.
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  const std::string program = options.Program.value_or(ZKT_BINARY);
  std::vector<std::string> argv_strings = {program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  // With O_CLOEXEC the child keeps only the copies made on descriptors 0 to 2. If it also held the
  // write end of its own input, it would never see the end of that input.
  int out_pipe[2], err_pipe[2], in_pipe[2];
  CheckSys(::pipe2(out_pipe, O_CLOEXEC), "pipe");
  CheckSys(::pipe2(err_pipe, O_CLOEXEC), "pipe");
  CheckSys(::pipe2(in_pipe, O_CLOEXEC), "pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  const std::string work = Work();
  posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
  // The child starts with default signal dispositions whatever the test
  // process did with them.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  // A limit and an ignored signal are inherited by the child; they are set
  // here only while it is started.
  struct rlimit file_size {};
  struct sigaction file_size_signal {};
  if (options.FileSizeLimit) {
    CheckSys(::getrlimit(RLIMIT_FSIZE, &file_size), "getrlimit");
    struct rlimit limited = file_size;
    // Only the soft limit is lowered. The hard one stays, so the old value can be set again after
    // the start.
    limited.rlim_cur = static_cast<rlim_t>(*options.FileSizeLimit);
    CheckSys(::setrlimit(RLIMIT_FSIZE, &limited), "setrlimit");
    // By default SIGXFSZ would kill the child at the limit; ignored, which survives exec, it lets
    // the write fail with EFBIG instead.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &file_size_signal);
  }
  pid_t pid = 0;
  int rc = 0;
  if (options.AddressSpaceLimit) {
    // posix_spawn sets no resource limit of the child's, and lowering the
    // test's own would starve the test: the child lowers its own before it
    // runs zkt. Only calls that are safe between fork and exec.
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in_pipe[0], 0);
      ::dup2(out_pipe[1], 1);
      ::dup2(err_pipe[1], 2);
      // The same resets that the spawn attributes ask for on the other path.
      struct sigaction default_action {};
      default_action.sa_handler = SIG_DFL;
      ::sigaction(SIGPIPE, &default_action, nullptr);
      ::sigaction(SIGINT, &default_action, nullptr);
      struct rlimit address_space {};
      ::getrlimit(RLIMIT_AS, &address_space);
      address_space.rlim_cur = static_cast<rlim_t>(*options.AddressSpaceLimit);
      // A failure of any of these three calls shows up as exit code 127 in the result, not as an
      // exception from Start.
      if (::chdir(work.c_str()) == 0 && ::setrlimit(RLIMIT_AS, &address_space) == 0)
        ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    if (pid < 0) rc = errno;
  } else {
    rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  }
  // Restored before rc is checked, so a failed start does not leave the test process itself
  // limited.
  if (options.FileSizeLimit) {
    ::setrlimit(RLIMIT_FSIZE, &file_size);
    ::sigaction(SIGXFSZ, &file_size_signal, nullptr);
  }
  // The child's pipe ends are closed here as well: Wait reads until end of file, which comes only
  // once no write end is left open.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(in_pipe[0]);
  CheckSys(rc, "posix_spawn");

  // The test keeps running when zkt closes its input early.
  struct sigaction ignore_pipe {};
  ignore_pipe.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGPIPE, &ignore_pipe, &previous);
  // Without Stdin the pipe is closed at once and the child reads an empty input. With SIGPIPE
  // ignored, a child that stops reading makes write fail, which ends the loop.
  if (options.Stdin) {
    const std::string& data = *options.Stdin;
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(in_pipe[1], data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  ::close(in_pipe[1]);
  ::sigaction(SIGPIPE, &previous, nullptr);
  return ZktProcess(pid, out_pipe[0], err_pipe[0], options);
}

ZktResult ZktRunner::Run(const std::vector<std::string>& args, const ZktRunOptions& options) const {
  return Start(args, options).Wait();
}

ZktProcess::ZktProcess(int pid, int out_fd, int err_fd, ZktRunOptions options)
    : pid_(pid), out_fd_(out_fd), err_fd_(err_fd), options_(std::move(options)) {}

// The source is left with -1 everywhere, so its destructor returns at once and does not kill the
// child that has moved on.
ZktProcess::ZktProcess(ZktProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      options_(std::move(other.options_)) {}

// A run that was never waited for is killed and reaped, so a test that ends early leaves no
// process behind.
ZktProcess::~ZktProcess() {
  if (pid_ < 0) return;
  Kill();
  Wait();
}

// The check matters: kill with pid -1 would signal every process the user may signal. Wait sets
// pid_ to -1, so a later Kill does nothing.
void ZktProcess::Kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

// Gives the result once; a second call, or one on a moved-from process, returns an empty result.
ZktResult ZktProcess::Wait() {
  const ZktRunOptions& options = options_;
  const pid_t pid = pid_;
  pid_ = -1;
  if (pid < 0) return {};
  const bool shimmed = Shimmed(options);
  // The test keeps running when zkt closes its input early.
  struct sigaction ignore_pipe {};
  ignore_pipe.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGPIPE, &ignore_pipe, &previous);
  ZktResult result;
  int out_fd = std::exchange(out_fd_, -1);
  int err_fd = std::exchange(err_fd_, -1);
  char buffer[65536];
  bool interrupted = false;
  // The child's status once it was reaped while its output was still read.
  std::optional<int> ended;
  size_t stops = 0;
  // Without a deadline or shim, poll sleeps until there is output; otherwise it wakes at least
  // every 5 ms to check on the child.
  const bool watch = options.DeadlineSeconds || shimmed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.DeadlineSeconds.value_or(0));
  // Stops are seen by asking for the child's state between short polls.
  auto look_after_child = [&] {
    if (ended) return;
    int status = 0;
    const pid_t seen = ::waitpid(pid, &status, WNOHANG | WUNTRACED);
    if (seen == pid && WIFSTOPPED(status)) {
      // The signals for this stop are sent while the child is still stopped, so they are pending
      // when SIGCONT resumes it. Entry 0 belongs to the first stop, entry 1 to the second; stops
      // past the end of the list are merely continued.
      if (stops < options.SignalsAtStops.size()) {
        for (int signal : options.SignalsAtStops[stops]) ::kill(pid, signal);
      }
      ++stops;
      ::kill(pid, SIGCONT);
    } else if (seen == pid) {
      ended = status;
    }
    // Not once the child is reaped, as its pid may then belong to another process.
    if (!ended && options.DeadlineSeconds && std::chrono::steady_clock::now() > deadline) ::kill(pid, SIGKILL);
  };
  // A closed stream has descriptor -1, which poll skips, so the other one is still read to its
  // end.
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, watch ? 5 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (watch) look_after_child();
    if (ready == 0) continue;
    for (int i = 0; i < 2; ++i) {
      int& fd = i == 0 ? out_fd : err_fd;
      if (fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) {
        ::close(fd);
        fd = -1;
        continue;
      }
      std::string& target = i == 0 ? result.Out : result.Err;
      target.append(buffer, static_cast<size_t>(n));
      if (i == 0 && options.InterruptAfterOutput && !interrupted) {
        // The run installed its handler before it wrote anything, and the
        // signal is handled before its next write returns.
        ::kill(pid, SIGINT);
        interrupted = true;
      }
      // One read may bring more than was asked for: with a limit of 10 and 4,096 bytes read, Out
      // is cut to 10. Closing the read end makes the child's later writes fail as on a broken
      // pipe.
      if (i == 0 && options.CloseOutputAfter && result.Out.size() >= *options.CloseOutputAfter) {
        result.Out.resize(*options.CloseOutputAfter);
        ::close(fd);
        fd = -1;
      }
    }
  }
  int status = 0;
  // A child can close its outputs and run on, so the deadline and stops are still watched here. If
  // it was already reaped above, the loop is skipped, since a second waitpid would find no child.
  while (!ended) {
    if (watch) {
      look_after_child();
      if (!ended) ::poll(nullptr, 0, 5);
    } else if (::waitpid(pid, &status, 0) == pid || errno != EINTR) {
      ended = status;
    }
  }
  status = *ended;
  ::sigaction(SIGPIPE, &previous, nullptr);
  // Death by a signal is coded as a shell does it: SIGKILL, number 9, gives 137.
  result.Code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// The run signals over `.reached` and waits on `.go`. O_NONBLOCK lets the open for reading return
// although no writer exists yet.
ZktHold::ZktHold(const ScratchDir& dir, std::string step) : step_(std::move(step)) {
  folder_ = dir.Mkdir("hold-" + step_);
  const std::string reached = folder_ + "/" + step_ + ".reached";
  const std::string go = folder_ + "/" + step_ + ".go";
  if (::mkfifo(reached.c_str(), 0600) != 0 || ::mkfifo(go.c_str(), 0600) != 0) {
    throw std::runtime_error("mkfifo: " + std::string(std::strerror(errno)));
  }
  // Open before the run starts, so the run's signal always has a reader.
  reached_fd_ = ::open(reached.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (reached_fd_ < 0) throw std::runtime_error("open " + reached + ": " + std::strerror(errno));
}

ZktHold::~ZktHold() {
  if (reached_fd_ >= 0) ::close(reached_fd_);
}

std::map<std::string, std::optional<std::string>> ZktHold::Env() const {
  return {{"ZKT_TEST_HOLD", step_}, {"ZKT_TEST_HOLD_DIR", folder_}};
}

// Waits up to 60 seconds for the run's byte. A timeout, or a writer that closed without sending
// one, gives false.
bool ZktHold::Reached() {
  pollfd wait{reached_fd_, POLLIN, 0};
  int rc;
  while ((rc = ::poll(&wait, 1, 60'000)) < 0 && errno == EINTR) {
  }
  if (rc <= 0 || (wait.revents & POLLIN) == 0) return false;
  char byte;
  return ::read(reached_fd_, &byte, 1) == 1;
}

void ZktHold::Release() {
  // The held run opened its end before it signalled, so this open finds a reader.
  const int go = ::open((folder_ + "/" + step_ + ".go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  // With O_NONBLOCK, opening a FIFO that has no reader fails instead of blocking, so a run that is
  // already gone does not hang the test.
  if (go < 0) return;
  ssize_t ignored = ::write(go, "1", 1);
  (void)ignored;
  ::close(go);
}

}  // namespace tarnik::e2e
