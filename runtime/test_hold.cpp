#include "runtime/test_hold.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "runtime/posix_file.h"

namespace tarnik {

namespace {

constexpr int kLongestHoldMs = 120'000;

// Set once at start-up, before any thread reads them.
std::string& WantedStep() {
  static std::string step;
  return step;
}

std::string& HoldFolder() {
  static std::string folder;
  return folder;
}

}  // namespace

void TestHold::Arm(const std::string& step, const std::string& folder) {
  if (step.empty() || folder.empty()) return;
  WantedStep() = step;
  HoldFolder() = folder;
}

void TestHold::Reach(std::string_view step) {
  const std::string& wanted = WantedStep();
  if (wanted.empty() || step != wanted) return;
  static std::atomic<bool> held{false};
  if (held.exchange(true)) return;
  const std::string base = HoldFolder() + "/" + std::string(step);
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

}  // namespace tarnik
