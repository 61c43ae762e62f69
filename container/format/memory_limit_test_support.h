// Test support: runs a piece of work in a child process whose address space
// may grow only by a given amount. A test of a crafted input that once made
// the code ask for gigabytes then fails with a plain report when the guard
// against it is missing, instead of exhausting the machine it runs on.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <string>

#include "runtime/memory_starvation_test_support.h"

namespace tarnik::qor::test_support {

// The sanitizers reserve terabytes of shadow memory up front, which no
// address-space limit leaves room for; tests skip the limit under them.
inline constexpr bool kMemoryLimitWorks = tarnik::testing::kStarvingWorks;

// Runs work in a forked child that may map `extra` bytes beyond what the
// process maps now. Returns what work returned, "exception: " and the text of
// what it raised, or how the child ended when it did not finish. The child
// runs only work: it must not wait for threads of the parent (a shared pool).
inline std::string WithMemoryLimit(size_t extra, const std::function<std::string()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return "fork failed";
  }
  if (pid == 0) {
    ::close(fds[0]);
    size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + extra;
    const rlimit cap{limit, limit};
    std::string out;
    if (::setrlimit(RLIMIT_AS, &cap) != 0) {
      out = "setrlimit failed";
    } else {
      try {
        out = work();
      } catch (const std::exception& e) {
        out = std::string("exception: ") + e.what();
      } catch (...) {
        out = "exception of an unknown type";
      }
    }
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return result + " (child ended with status " + std::to_string(status) + ")";
  return result;
}

}  // namespace tarnik::qor::test_support
