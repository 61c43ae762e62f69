// A pause at a named step of a run, for tests that must catch a process at
// exactly that step: another process then meets the files as they are at
// that moment, or the test kills the paused one there. Costs one comparison
// unless the environment names the step.
//
// With ZKT_TEST_HOLD=<step> and ZKT_TEST_HOLD_DIR=<folder>, the first time
// the run reaches <step> it writes one byte into the FIFO
// <folder>/<step>.reached (whose reading end the test holds open) and waits
// until a byte arrives on the FIFO <folder>/<step>.go, or two minutes pass.
#pragma once

#include <string_view>

namespace tarnik {

class TestHold {
 public:
  static void Reach(std::string_view step);
  // How often a run tries for a container's build lock before it gives up:
  // `normal`, or ZKT_TEST_LOCK_ATTEMPTS when that is a positive number, so
  // that a test need not wait the full time.
  static int LockAttempts(int normal);
};

}  // namespace tarnik
