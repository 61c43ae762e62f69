#include "tests/e2e/e2e_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>
#include <stdexcept>

#ifndef ZKT_PROCESS_SHIM
#error "ZKT_PROCESS_SHIM must name the preloaded process shim"
#endif
#ifndef ZKT_BINARY
#error "ZKT_BINARY must name the zkt executable"
#endif

namespace tarnik::e2e {
namespace {

void CheckSys(int rc, const char* what) {
  if (rc != 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(rc > 0 ? rc : errno));
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ZktResult& result) {
  return out << "{code " << result.Code << "}\n--- stdout ---\n" << result.Out << "--- stderr ---\n" << result.Err;
}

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

ZktResult ZktRunner::Run(const std::vector<std::string>& args, const ZktRunOptions& options) const {
  std::map<std::string, std::optional<std::string>> env = {
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"HOME", Home()},
      {"TMPDIR", dir_ / "tmp"},
      {"LANG", japanese_ ? "ja_JP.UTF-8" : "en_US.UTF-8"},
  };
  const bool shimmed = !options.StopOnCreate.empty() || !options.StopOnRemove.empty() || options.MaxThreads ||
                       !options.InterruptOnWrite.empty();
  if (shimmed) {
    env["LD_PRELOAD"] = ZKT_PROCESS_SHIM;
    if (!options.StopOnCreate.empty()) env["ZKT_SHIM_STOP_CREATE"] = options.StopOnCreate;
    if (!options.StopOnRemove.empty()) env["ZKT_SHIM_STOP_REMOVE"] = options.StopOnRemove;
    if (options.MaxThreads) env["ZKT_SHIM_THREADS"] = std::to_string(*options.MaxThreads);
    if (!options.InterruptOnWrite.empty()) env["ZKT_SHIM_INTERRUPT_WRITE"] = options.InterruptOnWrite;
  }
  for (const auto& [name, value] : options.Env) env[name] = value;
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : env) {
    if (value) env_strings.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  const std::string program = options.Program.value_or(ZKT_BINARY);
  std::vector<std::string> argv_strings = {program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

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
    limited.rlim_cur = static_cast<rlim_t>(*options.FileSizeLimit);
    CheckSys(::setrlimit(RLIMIT_FSIZE, &limited), "setrlimit");
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &file_size_signal);
  }
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  if (options.FileSizeLimit) {
    ::setrlimit(RLIMIT_FSIZE, &file_size);
    ::sigaction(SIGXFSZ, &file_size_signal, nullptr);
  }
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

  ZktResult result;
  int out_fd = out_pipe[0];
  int err_fd = err_pipe[0];
  char buffer[65536];
  bool interrupted = false;
  // The child's status once it was reaped while its output was still read.
  std::optional<int> ended;
  size_t stops = 0;
  const bool watch = options.DeadlineSeconds || shimmed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.DeadlineSeconds.value_or(0));
  // Stops are seen by asking for the child's state between short polls.
  auto look_after_child = [&] {
    if (ended) return;
    int status = 0;
    const pid_t seen = ::waitpid(pid, &status, WNOHANG | WUNTRACED);
    if (seen == pid && WIFSTOPPED(status)) {
      if (stops < options.SignalsAtStops.size()) {
        for (int signal : options.SignalsAtStops[stops]) ::kill(pid, signal);
      }
      ++stops;
      ::kill(pid, SIGCONT);
    } else if (seen == pid) {
      ended = status;
    }
    if (!ended && options.DeadlineSeconds && std::chrono::steady_clock::now() > deadline) ::kill(pid, SIGKILL);
  };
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
      if (i == 0 && options.CloseOutputAfter && result.Out.size() >= *options.CloseOutputAfter) {
        result.Out.resize(*options.CloseOutputAfter);
        ::close(fd);
        fd = -1;
      }
    }
  }
  int status = 0;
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
  result.Code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace tarnik::e2e
