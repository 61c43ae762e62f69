/*
 * Checks how out-of-memory failures are recognised, which message a process gets under a resource
 * limit, and how large allocations are judged. A lowered limit would hamper the tests that follow,
 * so SaidUnder forks, sets the limit in the child and brings the child's answer back through a
 * pipe. The limits are computed from what the process maps at that moment plus some room, which
 * makes them bind without stopping the child from building its text.
 */
#include "app/memory_guard.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "runtime/errors.h"
#include "runtime/system_info.h"

namespace tarnik::qor::app {
namespace {

// Calls thrower and hands back what it threw as an exception_ptr, or null when it returned
// normally. The pointer keeps the exception alive after the catch block ends.
std::exception_ptr Capture(auto thrower) {
  try {
    thrower();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(MemoryGuard, RecognisesOutOfMemoryAlsoWhenNested) {
  EXPECT_FALSE(MemoryGuard::IsOutOfMemory(nullptr));
  EXPECT_TRUE(MemoryGuard::IsOutOfMemory(Capture([] { throw std::bad_alloc(); })));
  // bad_array_new_length derives from bad_alloc, so the same catch clause takes it.
  EXPECT_TRUE(MemoryGuard::IsOutOfMemory(Capture([] { throw std::bad_array_new_length(); })));
  EXPECT_FALSE(MemoryGuard::IsOutOfMemory(Capture([] { throw IoError("disk"); })));
  EXPECT_FALSE(MemoryGuard::IsOutOfMemory(Capture([] { throw 42; })));
  EXPECT_TRUE(MemoryGuard::IsOutOfMemory(Capture([] {
    try {
      throw std::bad_alloc();
    } catch (...) {
      // Wraps the bad_alloc being handled inside a runtime_error, so the outer type says nothing
      // about memory and only the nested one does.
      std::throw_with_nested(std::runtime_error("while collecting hits"));
    }
  })));
  EXPECT_FALSE(MemoryGuard::IsOutOfMemory(Capture([] {
    try {
      throw IoError("disk");
    } catch (...) {
      // The same wrapper around an IoError: being nested is not enough, the innermost failure
      // decides.
      std::throw_with_nested(std::runtime_error("while collecting hits"));
    }
  })));
}

TEST(MemoryGuard, MessagesNameTheMemoryAndTheWayOut) {
  std::string en = MemoryGuard::RunMessage(false);
  // rfind from position 0 can match only at the start, so this tests a prefix; the figure after it
  // differs between machines.
  EXPECT_EQ(en.rfind("too many matching lines to hold in memory (memory available here: ", 0), 0u);
  EXPECT_NE(en.find(" MB). Narrow it with -limit N or -head N"), std::string::npos);
  std::string ja = MemoryGuard::RunMessage(true);
  EXPECT_EQ(ja.rfind("当たる行が多すぎてメモリに収まりません（この機械で使えるメモリ ", 0), 0u);
}

// What `say` returns in a child process that set its `resource` limit to
// `bytes` first.
std::string SaidUnder(int resource, int64_t bytes, const std::function<std::string()>& say) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    struct rlimit limit {};
    ::getrlimit(resource, &limit);
    // Only the soft limit is changed and the hard one is kept as read, since an unprivileged
    // process may not raise its hard limit.
    limit.rlim_cur = static_cast<rlim_t>(bytes);
    const std::string text = ::setrlimit(resource, &limit) == 0 ? say() : "setrlimit failed";
    // The child reports through the pipe and leaves with _exit, so it neither runs the remaining
    // tests nor flushes output buffers copied from the parent.
    const bool written = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  // read returns 0 once no write end is open. The parent's own copy is closed above for that
  // reason; otherwise this loop would wait forever after the child has gone.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  // Reaps the child so that no zombie stays behind. When fork failed there is none, and the
  // returned text is empty.
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return text;
}

TEST(MemoryGuard, LimitTextsNameTheLimitAndItsSize) {
  // 300,000 KiB divided by 1024 is 292.97, so the text must show 292, rounded down.
  const MessagePair v = MemoryGuard::MappingLimitText(int64_t{300'000} * 1024, false);
  EXPECT_EQ(v.en,
            "not enough address space for this run (the limit of this process: 292 MB, ulimit -v). "
            "Raise the limit, or narrow it with -limit N or -head N");
  EXPECT_EQ(v.ja,
            "この実行にはアドレス空間が足りません（このプロセスの上限 292 MB、ulimit -v）。"
            "上限を上げるか、-limit N や -head N で件数を絞ってください");
  // 2 GiB is 2048 MiB, which also shows the grouping comma.
  const MessagePair d = MemoryGuard::MappingLimitText(int64_t{2} << 30, true);
  EXPECT_EQ(d.en,
            "not enough data space for this run (the limit of this process: 2,048 MB, ulimit -d). "
            "Raise the limit, or narrow it with -limit N or -head N");
  EXPECT_EQ(d.ja,
            "この実行にはデータ領域が足りません（このプロセスの上限 2,048 MB、ulimit -d）。"
            "上限を上げるか、-limit N や -head N で件数を絞ってください");
}

// Out of memory under an address-space or data limit is the limit's doing:
// the driver's line and the last-resort line name it, not the hits.
TEST(MemoryGuard, UnderABindingLimitTheMessagesNameIt) {
  const MappedNow mapped = MappedBytes();
  // Without a known mapping size the limits below would be meaningless, so the test stops here.
  ASSERT_GT(mapped.AddressSpace, 0);
  // 200 MiB above the present mapping is enough for the child to format its message, yet meant to
  // be less than the machine could give, so that the limit is what binds.
  const int64_t room = int64_t{200} << 20;
  struct Case {
    int resource;
    int64_t limit;
    bool data;
  } cases[] = {{RLIMIT_AS, mapped.AddressSpace + room, false}, {RLIMIT_DATA, mapped.Data + room, true}};
  for (const Case& c : cases) {
    const MessagePair want = MemoryGuard::MappingLimitText(c.limit, c.data);
    for (bool japanese : {false, true}) {
      // The expected text is built in the parent from the same limit, so the child has to report
      // both the right kind of limit and its exact size.
      EXPECT_EQ(SaidUnder(c.resource, c.limit, [japanese] { return MemoryGuard::RunMessage(japanese); }),
                want.For(japanese));
      EXPECT_EQ(SaidUnder(c.resource, c.limit, [japanese] { return MemoryGuard::HookMessage(japanese); }),
                want.For(japanese));
    }
  }
  // A limit far above the machine's memory is not what the run ran into.
  const std::string machine = SaidUnder(RLIMIT_AS, int64_t{1} << 50, [] { return MemoryGuard::RunMessage(false); });
  // The limit here is 1 PiB, so the text must be the general one.
  EXPECT_EQ(machine.rfind("too many matching lines to hold in memory (memory available here: ", 0), 0u) << machine;
}

// A thread refused while a limit on what the process may map binds and
// threads are to spare found no room for its stack: the limit is named.
TEST(MemoryGuard, AThreadRefusedUnderABindingLimitNamesTheLimit) {
  // Called in the test process itself, without an added limit, so the thread line is expected.
  const MessagePair threads = MemoryGuard::ThreadRefusalMessage("Resource temporarily unavailable");
  EXPECT_EQ(threads.en,
            "cannot start a thread (Resource temporarily unavailable): the process has reached its limit on threads "
            "or memory");
  EXPECT_EQ(threads.ja,
            "スレッドを起動できません（Resource temporarily unavailable）。スレッド数かメモリの上限に達しています");
  const MappedNow mapped = MappedBytes();
  const int64_t limit = mapped.AddressSpace + (int64_t{200} << 20);
  EXPECT_EQ(SaidUnder(RLIMIT_AS, limit, [] { return MemoryGuard::ThreadRefusalMessage("x").en; }),
            MemoryGuard::MappingLimitText(limit, false).en);
  // Out of threads as well: the threads' line.
  EXPECT_EQ(SaidUnder(RLIMIT_AS, limit,
                      [] {
                        // With no processes or threads allowed there is no headroom, and the
                        // thread line must win although the address-space limit still binds. The
                        // setting ends with the child.
                        struct rlimit none {0, 0};
                        ::setrlimit(RLIMIT_NPROC, &none);
                        return MemoryGuard::ThreadRefusalMessage("x").en;
                      }),
            "cannot start a thread (x): the process has reached its limit on threads or memory");
}

// What an address-space limit leaves is all the system can still give.
TEST(MemoryGuard, FreeBytesStayWithinWhatALimitLeaves) {
  const MappedNow mapped = MappedBytes();
  const int64_t limit = mapped.AddressSpace + (int64_t{100} << 20);
  const std::string free = SaidUnder(RLIMIT_AS, limit, [] { return std::to_string(MemoryGuard::FreeBytes()); });
  // The child may map a little more than the parent had measured, which lowers the result; up to 5
  // MiB of that is accepted. The upper bound is strict: no more than the 100 MiB left.
  EXPECT_GT(std::stoll(free), int64_t{95} << 20) << free;
  EXPECT_LE(std::stoll(free), int64_t{100} << 20) << free;
  // 200 MiB is above the 64 MiB threshold, so it is really checked, and it exceeds the 100 MiB
  // that are left.
  EXPECT_EQ(SaidUnder(RLIMIT_AS, limit,
                      [] { return std::string(MemoryGuard::AllocationFits(size_t{200} << 20) ? "fits" : "no"); }),
            "no");
}

TEST(MemoryGuard, SmallAllocationsAreNotCheckedAndAbsurdOnesDoNotFit) {
  EXPECT_TRUE(MemoryGuard::AllocationFits(1024));
  // One byte below the threshold returns true without looking at the system.
  EXPECT_TRUE(MemoryGuard::AllocationFits(MemoryGuard::kCheckedAllocation - 1));
  EXPECT_FALSE(MemoryGuard::AllocationFits(size_t{1} << 62));
}

}  // namespace
}  // namespace tarnik::qor::app
