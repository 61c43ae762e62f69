// Test support: threads the code under test starts are refused as under a
// limit on threads (ulimit -u, a cgroup's pids.max), at a known moment and
// without touching the machine's limits. The test program's own
// pthread_create stands in front of the C library's (std::thread and
// std::jthread start theirs through it) and fails with EAGAIN once the
// starts a RefusedThreads allows are used up.
//
// Include it in one test file per test program. Tests that refuse threads
// must not start work on the oneTBB pool meanwhile: the pool starts its
// workers from inside its own work, where a refusal ends the program.
#pragma once

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <atomic>

namespace tarnik::testing {

// Thread starts still allowed; below 0: every start is allowed.
inline std::atomic<int> g_thread_starts_left{-1};

// While it lives, the next `allowed` thread starts of the process succeed
// and every later one fails with EAGAIN.
class RefusedThreads {
 public:
  explicit RefusedThreads(int allowed) { g_thread_starts_left.store(allowed); }
  ~RefusedThreads() { g_thread_starts_left.store(-1); }
  RefusedThreads(const RefusedThreads&) = delete;
  RefusedThreads& operator=(const RefusedThreads&) = delete;
};

}  // namespace tarnik::testing

extern "C" __attribute__((weak)) int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                                    void* (*routine)(void*), void* argument) {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  std::atomic<int>& left = tarnik::testing::g_thread_starts_left;
  for (int now = left.load(); now >= 0;) {
    if (now == 0) return EAGAIN;
    if (left.compare_exchange_weak(now, now - 1)) break;
  }
  return real(thread, attributes, routine, argument);
}
