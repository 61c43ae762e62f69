#include "runtime/scope_guard.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace tarnik {
namespace {

// Each way out of a guarded scope, and whether the undo step ran.
TEST(ScopeGuard, UndoesUnlessDismissed) {
  struct Case {
    const char* name;
    bool dismiss;
    bool fail;
    int undone;
  };
  for (const Case& c : {Case{"finished", true, false, 0}, Case{"left early", false, false, 1},
                        Case{"failed", false, true, 1}, Case{"failed after finishing", true, true, 0}}) {
    int undone = 0;
    try {
      ScopeGuard guard([&]() noexcept { ++undone; });
      if (c.dismiss) guard.Dismiss();
      if (c.fail) throw std::runtime_error("step failed");
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "step failed") << c.name;  // the step's own failure goes on
    }
    EXPECT_EQ(undone, c.undone) << c.name;
  }
}

// The undo runs before the failure reaches the catch, and guards undo in the
// reverse order of the steps they guard.
TEST(ScopeGuard, UndoesInReverseOrderBeforeTheFailureIsSeen) {
  std::string trace;
  try {
    ScopeGuard first([&]() noexcept { trace += "1"; });
    ScopeGuard second([&]() noexcept { trace += "2"; });
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
    trace += "caught";
  }
  EXPECT_EQ(trace, "21caught");
}

// A moved guard undoes once, from where it was moved to.
TEST(ScopeGuard, AMovedGuardUndoesOnce) {
  int undone = 0;
  {
    ScopeGuard outer([&]() noexcept { ++undone; });
    {
      ScopeGuard inner = std::move(outer);
    }
    EXPECT_EQ(undone, 1);
  }
  EXPECT_EQ(undone, 1);
  {
    ScopeGuard outer([&]() noexcept { ++undone; });
    ScopeGuard inner = std::move(outer);
    inner.Dismiss();
  }
  EXPECT_EQ(undone, 1);
}

}  // namespace
}  // namespace tarnik
