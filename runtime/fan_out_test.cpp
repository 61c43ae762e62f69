/*
 * Checks which tasks FanOut runs, which exception comes out of a batch and that nothing is still
 * running when it does. Tests of behaviour common to the runners loop over the Roads table and
 * compare the text MessageOf makes of the outcome. Where the order of failures matters, a test
 * either calls Guard directly on its own thread or makes the tasks of OnThreads spin on shared
 * atomics. Such spinning tasks need a thread each, or the batch would hang.
 */
#include "runtime/fan_out.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/errors.h"
#include "runtime/thread_refusal_test_support.h"

namespace tarnik {
namespace {

// The three ways of running a batch, as one table.
struct Road {
  // One test compares this text with "arena" to choose its expectations, so renaming that row
  // would make it expect all 100 runs from the arena too.
  const char* name;
  std::function<void(FanOut&, size_t, const std::function<void(size_t)>&)> run;
};

std::vector<Road> Roads() {
  return {
      {"task pool", [](FanOut& fan, size_t n, const auto& body) { fan.OnTaskPool(n, body); }},
      {"arena", [](FanOut& fan, size_t n, const auto& body) {
         // OnArena hands its body a slot as well, which is checked here and then dropped so that
         // the row fits the table. Slots number threads, not tasks: with 3 threads they stay
         // within 0..2 even for task 36.
         fan.OnArena(3, n, [&](size_t task, size_t slot) {
           EXPECT_LT(slot, 3u);
           body(task);
         });
       }},
      {"own threads", [](FanOut& fan, size_t n, const auto& body) { fan.OnThreads(n, 4, body); }},
      {"own threads with the caller",
       [](FanOut& fan, size_t n, const auto& body) { fan.OnThreads(n, 4, body, FanOut::Caller::Helps, "zkt test"); }},
      {"one own thread", [](FanOut& fan, size_t n, const auto& body) { fan.OnThreads(n, 1, body); }},
  };
}

// Reduces an outcome to one comparable string. CancelledError is also a std::exception, so its
// handler has to come first; otherwise a cancellation would give its own text, "Cancelled", and
// not the "cancelled" the tests expect.
std::string MessageOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const CancelledError&) {
    return "cancelled";
  } catch (const std::exception& e) {
    return e.what();
  }
  return "none";
}

TEST(FanOut, RunsEveryTaskOnceWhenNothingFails) {
  for (const Road& road : Roads()) {
    // 0 checks that an empty batch returns quietly, 1 takes the inline branches, and 37 exceeds
    // the thread counts in the table, so threads must come back for more tasks.
    for (size_t n : {0u, 1u, 2u, 37u}) {
      std::vector<std::atomic<int>> runs(n);
      FanOut fan;
      road.run(fan, n, [&](size_t i) { ++runs[i]; });
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(runs[i].load(), 1) << road.name << " n=" << n << " task " << i;
    }
  }
}

TEST(FanOut, KeepsTheFailureOfTheLowestTaskAndRaisesACancellationLast) {
  // What tasks threw, in the order they threw it.
  struct Case {
    std::vector<std::pair<size_t, bool>> thrown;  // task number, cancellation or not
    std::string expected;
  };
  // With 7 then 3, task 3 replaces the kept 7 because it is lower; with 3 then 7 nothing changes.
  // Cancellations are kept apart, so task 6 comes out although tasks 0 and 1 were cancelled
  // earlier and have lower numbers.
  const std::vector<Case> cases = {
      {{}, "none"},
      {{{5, false}}, "task 5"},
      {{{7, false}, {3, false}}, "task 3"},
      {{{3, false}, {7, false}}, "task 3"},
      {{{0, true}, {1, true}, {6, false}}, "task 6"},
      {{{4, true}}, "cancelled"},
      {{{2, false}, {1, true}, {0, true}}, "task 2"},
  };
  for (const Case& c : cases) {
    FanOut fan;
    for (const auto& [task, cancelled] : c.thrown) {
      // Guard runs the body on this thread and returns once its exception is recorded, so the
      // order of the table is exactly the order of recording.
      fan.Guard(task, [&, task = task, cancelled = cancelled] {
        if (cancelled) throw CancelledError();
        throw InvalidDataError("task " + std::to_string(task));
      });
    }
    EXPECT_EQ(fan.Stopped(), !c.thrown.empty());
    EXPECT_EQ(MessageOf([&] { fan.Rethrow(); }), c.expected);
  }
}

TEST(FanOut, ARunnerRaisesAFailureThatCameAfterACancellation) {
  // Task 0 is cancelled first; task 1 fails only after that was kept.
  for (const FanOut::Caller caller : {FanOut::Caller::Helps, FanOut::Caller::Waits}) {
    FanOut fan;
    std::atomic<int> running{0};
    EXPECT_EQ(MessageOf([&] {
                fan.OnThreads(
                    2, 2,
                    [&](size_t i) {
                      // Holds both tasks until each has a thread. Task 1 then waits for Stopped(),
                      // which turns true only after the cancellation of task 0 has been stored, so
                      // its failure is certain to come second.
                      ++running;
                      while (running.load() < 2) std::this_thread::yield();
                      if (i == 0) throw CancelledError();
                      while (!fan.Stopped()) std::this_thread::yield();
                      throw InvalidDataError("task 1");
                    },
                    caller);
              }),
              "task 1");
  }
}

TEST(FanOut, ARunnerRaisesOneFailureOrCancellationOfItsTasks) {
  for (const Road& road : Roads()) {
    for (const bool cancelled : {false, true}) {
      FanOut fan;
      EXPECT_EQ(MessageOf([&] {
                  road.run(fan, 8, [&](size_t i) {
                    // Only one task throws, so the expected text is the same on every runner,
                    // whether or not tasks after it are skipped.
                    if (i != 5) return;
                    if (cancelled) throw CancelledError();
                    throw InvalidDataError("task 5");
                  });
                }),
                cancelled ? "cancelled" : "task 5")
          << road.name;
    }
  }
}

TEST(FanOut, AFailureCancelsTheTokenAndWakesWaitersOnce) {
  CancellationSource caller;
  FanOut fan(caller.Token());
  std::atomic<int> wakes{0};
  // Set before the batch starts, because the callback is stored without a lock and is read by
  // whichever task stops first.
  fan.OnStop([&] { ++wakes; });
  const CancellationToken token = fan.Token();
  EXPECT_EQ(MessageOf([&] {
              // Four threads for four tasks: with two, tasks 0 and 1 would hold both while waiting
              // for a failure that task 2 never gets to raise.
              fan.OnThreads(4, 4, [&](size_t i) {
                if (i == 2) throw InvalidDataError("task 2");
                // The others wait for the token the failure cancels.
                while (!token.IsCancellationRequested()) std::this_thread::yield();
                throw CancelledError();
              });
            }),
            "task 2");
  // Four tasks throw, but only the first to be recorded finds the stopped flag unset and calls the
  // callback.
  EXPECT_EQ(wakes.load(), 1);
  EXPECT_TRUE(token.IsCancellationRequested());
  EXPECT_FALSE(caller.IsCancellationRequested()) << "the caller's token is not touched";
}

TEST(FanOut, TheCallersCancellationReachesTheTasks) {
  CancellationSource caller;
  caller.Cancel();
  for (const Road& road : Roads()) {
    // Nothing has cancelled the batch's own source; the token sees the request by following the
    // link to the caller's state.
    FanOut fan(caller.Token());
    const CancellationToken token = fan.Token();
    EXPECT_EQ(MessageOf([&] { road.run(fan, 5, [&](size_t) { token.ThrowIfCancelled(); }); }), "cancelled")
        << road.name;
  }
}

TEST(FanOut, JoinsEveryTaskBeforeRaising) {
  // Task 0 fails at once; the others are still running and end only once
  // they see the cancellation, well after the failure was kept. None of them
  // may still be running when the failure comes out.
  for (const FanOut::Caller caller : {FanOut::Caller::Helps, FanOut::Caller::Waits}) {
    FanOut fan;
    const CancellationToken token = fan.Token();
    std::atomic<int> running{0};
    std::atomic<int> ended{0};
    try {
      fan.OnThreads(4, 4,
                    [&](size_t i) {
                      // Task 0 throws only once all four have started, so the other three are
                      // truly in flight when the failure is recorded.
                      ++running;
                      if (i == 0) {
                        while (running.load() < 4) std::this_thread::yield();
                        throw InvalidDataError("task 0");
                      }
                      while (!token.IsCancellationRequested()) std::this_thread::yield();
                      // Stretches the time between the cancellation and the end of the task, so a
                      // runner that raised without joining would likely leave `ended` below 3.
                      for (int k = 0; k < 1000; ++k) std::this_thread::yield();
                      ++ended;
                    },
                    caller);
      FAIL() << "no failure raised";
    } catch (const InvalidDataError& e) {
      EXPECT_STREQ(e.what(), "task 0");
    }
    EXPECT_EQ(ended.load(), 3);
  }
}

TEST(FanOut, ThreadsAndTasksRunEveryTaskAfterAFailureTheArenaSkipsTheRest) {
  // Tasks that never look at the token: on threads and in the task group
  // every one runs, so of two failures the lower task always comes out.
  for (const Road& road : Roads()) {
    const bool arena = std::string(road.name) == "arena";
    FanOut fan;
    std::atomic<int> runs{0};
    const std::string got = MessageOf([&] {
      road.run(fan, 100, [&](size_t i) {
        ++runs;
        if (i == 9 || i == 3) throw InvalidDataError("task " + std::to_string(i));
      });
    });
    if (arena) {
      EXPECT_LT(runs.load(), 100) << road.name;
      // Either may come out: if task 9 is recorded before task 3 starts, task 3 is skipped and
      // never throws.
      EXPECT_TRUE(got == "task 3" || got == "task 9") << got;
    } else {
      EXPECT_EQ(runs.load(), 100) << road.name;
      EXPECT_EQ(got, "task 3") << road.name;
    }
  }
}

// A kept failure gives way only to a strictly lower task number, so the second failure of task 3
// does not replace the first, and neither does that of task 4.
TEST(FanOut, GuardAndRecordKeepTheFirstOfOneTask) {
  FanOut fan;
  fan.Guard(3, [] { throw InvalidDataError("first"); });
  fan.Guard(3, [] { throw InvalidDataError("second"); });
  fan.Guard(4, [] { throw InvalidDataError("later task"); });
  EXPECT_TRUE(fan.Stopped());
  EXPECT_EQ(MessageOf([&] { fan.Rethrow(); }), "first");
}

// Under a limit on threads a thread may not start: its tasks go to the
// threads that did start, and to the caller when none did. Every task still
// runs once.
TEST(FanOut, TasksOfThreadsThatCannotStartRunOnTheOthers) {
  for (const FanOut::Caller caller : {FanOut::Caller::Waits, FanOut::Caller::Helps}) {
    for (const int allowed : {0, 1, 2}) {
      SCOPED_TRACE((caller == FanOut::Caller::Helps ? "helps, " : "waits, ") + std::to_string(allowed) +
                   " threads allowed");
      std::mutex lock;
      std::vector<int> runs(40, 0);
      std::set<std::thread::id> threads;
      {
        testing::RefusedThreads refused(allowed);
        FanOut fan;
        fan.OnThreads(runs.size(), 4,
                      [&](size_t i) {
                        // Guards both the plain counters and the set, which tasks on different
                        // threads update.
                        std::lock_guard guard(lock);
                        ++runs[i];
                        threads.insert(std::this_thread::get_id());
                      },
                      caller);
      }
      EXPECT_EQ(runs, std::vector<int>(runs.size(), 1));
      const bool helps = caller == FanOut::Caller::Helps;
      // An upper bound, since one thread may take all 40 tasks before another gets any. With 2
      // allowed it is 2 when the caller waits and 3 when it helps; with 0 allowed it is 1 either
      // way, the caller itself.
      EXPECT_LE(threads.size(), std::max<size_t>(static_cast<size_t>(allowed + (helps ? 1 : 0)), 1));
      if (allowed == 0) {
        EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
      }
    }
  }
}

// A refused thread is not a failure of the batch: what comes out is the
// tasks' own failure, or nothing.
TEST(FanOut, ARefusedThreadIsNoFailureOfTheBatch) {
  testing::RefusedThreads refused(1);
  FanOut fan;
  EXPECT_EQ(MessageOf([&] { fan.OnThreads(6, 3, [&](size_t) {}); }), "none");
  // A thread that does not start ends the starting loop without recording anything, so the batch
  // does not count as stopped.
  EXPECT_FALSE(fan.Stopped());
  FanOut failing;
  EXPECT_EQ(MessageOf([&] {
              failing.OnThreads(6, 3, [&](size_t i) {
                // Task 4 is reached even if a single thread takes the tasks one after another, and
                // the failure does not keep task 5 from running.
                if (i == 4) throw InvalidDataError("task 4");
              });
            }),
            "task 4");
}

}  // namespace
}  // namespace tarnik
