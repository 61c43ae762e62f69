// A pause at a named step of a run, for tests that must catch a process at
// exactly that step: another process then meets the files as they are at
// that moment, or the test kills the paused one there. Costs one comparison
// unless the hold is armed.
//
// Start-up arms it (from ZKT_TEST_HOLD=<step> and ZKT_TEST_HOLD_DIR=<folder>)
// before any work begins: the first time the run reaches <step> it writes
// one byte into the FIFO <folder>/<step>.reached (whose reading end the test
// holds open) and waits until a byte arrives on the FIFO <folder>/<step>.go,
// or two minutes pass. Nothing else arms it, so a product run that is not
// steered by a test never pauses.
#pragma once

#include <string>
#include <string_view>

namespace tarnik {

class TestHold {
 public:
  // Arms the hold at `step` with the FIFOs in `folder`; an empty step or
  // folder leaves it unarmed. Called once, before any thread starts.
  static void Arm(const std::string& step, const std::string& folder);
  static void Reach(std::string_view step);
};

}  // namespace tarnik
