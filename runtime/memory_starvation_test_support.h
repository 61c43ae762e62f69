// Test support: runs a piece of code in a child process under an
// address-space limit (ulimit -v). RunStarved spends the child's memory
// first, as when a limit was reached: it may map nothing more, and its heap
// is full but for a few KiB, enough for the text of an error. What then
// needs memory fails the way it does at a real limit (malloc returns
// nothing, a library reports its allocation error). AskWithRoom asks for a
// figure in a child whose limit leaves a given room beside what it maps.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>

namespace tarnik::testing {

// The sanitizers reserve terabytes of shadow memory up front, which no
// address-space limit leaves room for; tests skip starving under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kStarvingWorks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
inline constexpr bool kStarvingWorks = false;
#else
inline constexpr bool kStarvingWorks = true;
#endif
#else
inline constexpr bool kStarvingWorks = true;
#endif

enum class Starved {
  Returned = 0,
  OutOfMemory = 1,   // raised std::bad_alloc
  OtherFailure = 2,  // raised anything else
  Broken = 3,        // the child did not get that far
};

// What became of `body`, run in such a child. Prepare whatever the code
// under test needs before the call and have `body` do only the step that
// meets the shortage.
inline Starved RunStarved(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Room for the pointers first: nothing may grow once the memory is spent.
    constexpr size_t kMost = size_t{1} << 20;
    void** kept = static_cast<void**>(std::calloc(kMost, sizeof(void*)));
    long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    const bool read = statm != nullptr && std::fscanf(statm, "%ld", &pages) == 1;
    if (statm != nullptr) std::fclose(statm);
    struct rlimit limit {};
    ::getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    if (kept == nullptr || !read || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(static_cast<int>(Starved::Broken));
    size_t n = 0;
    while (n < kMost && (kept[n] = std::malloc(4096)) != nullptr) ++n;
    if (n == kMost) ::_exit(static_cast<int>(Starved::Broken));
    // 16 KiB back, in one piece at the top of the heap.
    for (size_t k = 0; k < 4 && n > 0; ++k) std::free(kept[--n]);
    try {
      body();
    } catch (const std::bad_alloc&) {
      ::_exit(static_cast<int>(Starved::OutOfMemory));
    } catch (...) {
      ::_exit(static_cast<int>(Starved::OtherFailure));
    }
    ::_exit(static_cast<int>(Starved::Returned));
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return Starved::Broken;
  const int code = WEXITSTATUS(status);
  return code <= 3 ? static_cast<Starved>(code) : Starved::Broken;
}

// What `ask` returns in a child process whose address-space limit leaves
// `room` bytes beside what it maps when it starts; -1 when the child failed.
inline int64_t AskWithRoom(int64_t room, const std::function<int64_t()>& ask) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    const bool read = statm != nullptr && std::fscanf(statm, "%ld", &pages) == 1;
    if (statm != nullptr) std::fclose(statm);
    struct rlimit limit {};
    ::getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + static_cast<rlim_t>(room);
    int64_t seen = -1;
    if (read && ::setrlimit(RLIMIT_AS, &limit) == 0) {
      try {
        seen = ask();
      } catch (...) {
        seen = -1;
      }
    }
    const bool written = ::write(fds[1], &seen, sizeof seen) == static_cast<ssize_t>(sizeof seen);
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  int64_t seen = -1;
  if (pid < 0 || ::read(fds[0], &seen, sizeof seen) != static_cast<ssize_t>(sizeof seen)) seen = -1;
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return seen;
}

}  // namespace tarnik::testing
