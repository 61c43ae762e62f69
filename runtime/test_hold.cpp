#include "runtime/test_hold.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "runtime/posix_file.h"

namespace tarnik {

namespace {

constexpr int kLongestHoldMs = 120'000;

const char* WantedStep() {
  static const char* const step = std::getenv("ZKT_TEST_HOLD");
  return step;
}

}  // namespace

void TestHold::Reach(std::string_view step) {
  const char* wanted = WantedStep();
  if (wanted == nullptr || step != wanted) return;
  static std::atomic<bool> held{false};
  if (held.exchange(true)) return;
  const char* folder = std::getenv("ZKT_TEST_HOLD_DIR");
  if (folder == nullptr) return;
  const std::string base = std::string(folder) + "/" + std::string(step);
  // The waiting end is open before the test can hear of the step, so the
  // byte that releases the run cannot come too early.
  const PosixFile go = PosixFile::Open(base + ".go", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!go.IsOpen()) return;
  if (const PosixFile reached = PosixFile::Open(base + ".reached", O_WRONLY | O_NONBLOCK | O_CLOEXEC); reached.IsOpen()) {
    int ignored;
    reached.WriteFull("1", 1, ignored);
  }
  pollfd wait{go.Fd(), POLLIN, 0};
  while (::poll(&wait, 1, kLongestHoldMs) < 0 && errno == EINTR) {
  }
}

int TestHold::LockAttempts(int normal) {
  const char* text = std::getenv("ZKT_TEST_LOCK_ATTEMPTS");
  if (text == nullptr) return normal;
  const int value = std::atoi(text);
  return value > 0 ? value : normal;
}

}  // namespace tarnik
