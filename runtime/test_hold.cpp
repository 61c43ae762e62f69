#include "runtime/test_hold.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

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
  const int go = ::open((base + ".go").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (go < 0) return;
  const int reached = ::open((base + ".reached").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (reached >= 0) {
    ssize_t ignored = ::write(reached, "1", 1);
    (void)ignored;
    ::close(reached);
  }
  pollfd wait{go, POLLIN, 0};
  while (::poll(&wait, 1, kLongestHoldMs) < 0 && errno == EINTR) {
  }
  ::close(go);
}

int TestHold::LockAttempts(int normal) {
  const char* text = std::getenv("ZKT_TEST_LOCK_ATTEMPTS");
  if (text == nullptr) return normal;
  const int value = std::atoi(text);
  return value > 0 ? value : normal;
}

}  // namespace tarnik
