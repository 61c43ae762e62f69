/*
 * Turns a StartInfo into a running child through posix_spawn, and the child's end into an exit
 * code. Start builds the argument and environment texts as owned strings, lays null-terminated
 * pointer arrays over them, and sets signals, session and descriptors before it spawns. Those
 * strings have to stay alive until the spawn call returns, because the arrays point into them. The
 * pid then goes to Wait, which also reaps the child.
 */
#include "cli/viewer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cli/viewer_start_error.h"

extern char** environ;

namespace tarnik::qor::cli {
namespace {

// The inherited environment with the start's variables set over it.
std::vector<std::string> EnvironmentOf(const StartInfo& start) {
  std::vector<std::string> entries;
  std::map<std::string, size_t> position;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    const size_t eq = entry.find('=');
    const std::string name = eq == std::string::npos ? entry : entry.substr(0, eq);
    // A name that occurs twice in the inherited environment keeps its first entry; an entry
    // without '=' counts as a name in full.
    if (position.contains(name)) continue;
    position[name] = entries.size();
    entries.push_back(std::move(entry));
  }
  for (const auto& [name, value] : start.Environment) {
    std::string entry = name + "=" + value;
    if (auto it = position.find(name); it != position.end()) {
      entries[it->second] = std::move(entry);
    } else {
      position[name] = entries.size();
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

// The pointers lead into the strings' own storage, so the texts must not grow, change or go away
// while the result is in use. The closing null is the end mark posix_spawn looks for.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// posix_spawn objects released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  // A copy would destroy the same two objects twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

pid_t ViewerProcess::Start(const StartInfo& start) {
  std::vector<std::string> argv_texts;
  argv_texts.reserve(start.Arguments.size() + 1);
  argv_texts.push_back(start.Program);
  argv_texts.insert(argv_texts.end(), start.Arguments.begin(), start.Arguments.end());
  std::vector<char*> argv = Pointers(argv_texts);
  std::vector<std::string> env_texts = EnvironmentOf(start);
  std::vector<char*> envp = Pointers(env_texts);

  SpawnSetup setup;
  // The default set and the mask below take effect only with these flags.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // zkt ignores a closed pipe and handles (or, while it waits, ignores)
  // Ctrl+C; the viewer must not inherit either.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  // A session of its own takes the viewer away from the terminal's Ctrl+C. Standard error stays
  // shared.
  if (start.Detached) {
    flags |= POSIX_SPAWN_SETSID;
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Files zkt happens to hold open (containers, output files) are none of
  // the viewer's business.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
#endif
  posix_spawnattr_setflags(&setup.attributes, flags);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, start.Program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                               envp.data());
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) throw ViewerStartError(start.Program, std::strerror(rc));
  return pid;
}

int ViewerProcess::Wait(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // An interrupted wait starts again; another failure, such as a pid that is no child of ours,
    // gives 2.
    if (errno != EINTR) return 2;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // SIGTERM is 15, so a viewer ended by it gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 2;
}

}  // namespace tarnik::qor::cli
