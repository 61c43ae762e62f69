#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

#include "runtime/buffer_pool.h"
#include "runtime/cancellation.h"
#include "runtime/errors.h"
#include "runtime/little_endian.h"
#include "runtime/number_format.h"
#include "runtime/system_info.h"
#include "runtime/temp_name.h"
#include "runtime/thread_room.h"
#include "runtime/ticks.h"
#include "runtime/xxh3.h"

namespace tarnik {
namespace {

// A failure the system can tell in both languages keeps both; the English
// one is what every handler that does not pick a language sees.
TEST(Errors, AFailureInBothLanguagesKeepsBoth) {
  const IoError both(MessagePair{"まだ書いています", "still being written"});
  EXPECT_STREQ(both.what(), "still being written");
  EXPECT_EQ(both.Message(), "still being written");
  ASSERT_TRUE(both.Japanese());
  EXPECT_EQ(*both.Japanese(), "まだ書いています");
  const FileNotFoundError missing(MessagePair{"見つかりません", "not found"}, "a.log");
  EXPECT_STREQ(missing.what(), "not found");
  EXPECT_EQ(missing.Japanese(), "見つかりません");
  EXPECT_EQ(missing.FileName(), "a.log");
  EXPECT_FALSE(IoError("plain").Japanese());
}

TEST(NumberFormat, GroupsAndRoundsHalfAwayFromZero) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {FormatN0(0), "0"},
      {FormatN0(999), "999"},
      {FormatN0(1000), "1,000"},
      {FormatN0(1234567), "1,234,567"},
      {FormatN0(-1234567), "-1,234,567"},
      {FormatN0(INT64_MIN), "-9,223,372,036,854,775,808"},
      {FormatF2(0.125), "0.13"},
      {FormatF2(-0.125), "-0.13"},
      {FormatF1(0.25), "0.3"},
      {FormatF1(0.05), "0.1"},  // 0.05 is slightly above in binary
      {FormatF1(0.35), "0.3"},  // 0.35 is slightly below in binary
      {FormatF2(9.995), "9.99"},
      {FormatF2(99.999), "100.00"},
      {FormatF1(-0.04), "0.0"},
      {FormatF1(1234.5), "1234.5"},
      {FormatN(1234567.891, 2), "1,234,567.89"},
      {FormatFixed(2.5, 0), "3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Ticks, IsoRoundTripAndKnownValues) {
  EXPECT_EQ(FormatIso7(kUnixEpochTicks), "1970-01-01T00:00:00.0000000Z");
  EXPECT_EQ(FormatIso7(0), "0001-01-01T00:00:00.0000000Z");
  timespec ts{1700000000, 123456789};
  int64_t t = TicksFromTimespec(ts);
  EXPECT_EQ(FormatIso7(t), "2023-11-14T22:13:20.1234567Z");
  EXPECT_EQ(ParseIso7("2023-11-14T22:13:20.1234567Z"), t);
  EXPECT_EQ(ParseIso7("2024-02-29T00:00:00Z"), ParseIso7("2024-02-29T00:00:00.0000000Z"));
  EXPECT_EQ(FormatIso7(*ParseIso7("2024-02-29T23:59:59.9999999Z")), "2024-02-29T23:59:59.9999999Z");
  EXPECT_FALSE(ParseIso7("2024-13-01T00:00:00Z"));
  EXPECT_FALSE(ParseIso7("yesterday"));
  for (int64_t v : {int64_t{0}, kUnixEpochTicks - 1, NowTicks(), int64_t{3155378975999999999}})
    EXPECT_EQ(ParseIso7(FormatIso7(v)), v);
}

TEST(BufferPool, ReusesAndReturnsOnMove) {
  auto& pool = BufferPool::Shared();
  std::byte* first;
  {
    auto a = pool.Rent(1000);
    EXPECT_GE(a.size(), 1000u);
    first = a.data();
    PooledBuffer b = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_EQ(b.data(), first);
  }
  auto c = pool.Rent(1024);
  EXPECT_EQ(c.data(), first);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        auto buf = pool.Rent(4096 + i);
        buf.data()[0] = std::byte{1};
      }
    });
  for (auto& th : threads) th.join();
}

// What `ask` gives in a child process that lowered one of its resource
// limits to `value` first; -1 when the child failed.
int64_t AskUnder(int resource, int64_t value, int64_t (*ask)()) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    struct rlimit limit {};
    ::getrlimit(resource, &limit);
    limit.rlim_cur = static_cast<rlim_t>(value);
    const int64_t seen = ::setrlimit(resource, &limit) == 0 ? ask() : -1;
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

// Under ulimit -v or a data limit below the machine's memory, the memory
// available to the process is the room the limit leaves beside what the
// process maps: a limit counts the program, its libraries and every
// reservation, used or not.
TEST(SystemInfo, AvailableMemoryIsTheRoomAMappingLimitLeaves) {
  const int64_t room = int64_t{123} << 20;
  const MappedNow mapped = MappedBytes();
  ASSERT_GT(mapped.AddressSpace, 0);
  ASSERT_GT(mapped.Data, 0);
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    SCOPED_TRACE(resource == RLIMIT_AS ? "address space" : "data");
    const int64_t in_use = resource == RLIMIT_AS ? mapped.AddressSpace : mapped.Data;
    // The child maps what its parent did, give or take a page or two.
    EXPECT_NEAR(AskUnder(resource, in_use + room, AvailableMemoryBytes), room, 1 << 20);
    EXPECT_EQ(AskUnder(resource, in_use + room, [] { return int64_t{MemoryIsLimited()}; }), 1);
    EXPECT_EQ(AskUnder(resource, in_use + room, [] { return int64_t{MappingLimitBinds()}; }), 1);
    EXPECT_EQ(AskUnder(resource, in_use + room,
                       [] { return static_cast<int64_t>(BindingMappingLimit().Which); }),
              static_cast<int64_t>(resource == RLIMIT_AS ? MappingLimit::Kind::AddressSpace : MappingLimit::Kind::Data));
    // What a run plans to map later (its threads' stacks) is no room for
    // its data.
    EXPECT_NEAR(AskUnder(resource, in_use + room,
                         [] {
                           SetMappedBaseline(int64_t{20} << 20);
                           return AvailableMemoryBytes();
                         }),
                room - (int64_t{20} << 20), 1 << 20);
    // A limit used up before the run began still leaves a figure to plan
    // with, never "unknown".
    EXPECT_EQ(AskUnder(resource, in_use + (int64_t{1} << 18), AvailableMemoryBytes), int64_t{1} << 20);
    // Budgets a run may drop at will shrink to a quarter of the room.
    EXPECT_NEAR(AskUnder(resource, in_use + room, [] { return CapToMappingLimit(int64_t{1} << 40); }), room / 4,
                1 << 20);
  }
  // A limit far above the machine's memory does not bind.
  const int64_t machine = AvailableMemoryBytes();
  if (machine < (int64_t{1} << 50)) {
    EXPECT_EQ(AskUnder(RLIMIT_AS, int64_t{1} << 50, [] { return int64_t{MappingLimitBinds()}; }), 0);
    EXPECT_EQ(AskUnder(RLIMIT_AS, int64_t{1} << 50, AvailableMemoryBytes), machine);
    EXPECT_EQ(AskUnder(RLIMIT_AS, int64_t{1} << 50, [] { return CapToMappingLimit(12345); }), 12345);
  }
  if (!MemoryIsLimited()) {
    EXPECT_FALSE(MappingLimitBinds());
    EXPECT_EQ(CapToMappingLimit(int64_t{1} << 40), int64_t{1} << 40);
  }
}

// Under a limit on what the process may map, each processor planned costs
// three thread stacks (small ones, and one of the pool's workers at the
// pool's size) and 16 MiB of working data, and that may take half of the
// room: one processor always, more as the room grows, never more than the
// machine has.
TEST(ThreadRoom, PlansAsManyProcessorsAsTheRoomHolds) {
  constexpr int64_t MiB = int64_t{1} << 20;
  struct Case {
    int processors;
    int64_t room;
    int64_t pool_stack;
    int want;
  } cases[] = {
      {8, 0, 4 * MiB, 1},         {8, 92 * MiB, 4 * MiB, 1},  {8, 104 * MiB, 4 * MiB, 2},
      {8, 356 * MiB, 4 * MiB, 7}, {8, 370 * MiB, 4 * MiB, 8}, {8, int64_t{1} << 40, 4 * MiB, 8},
      {3, int64_t{1} << 40, 4 * MiB, 3}, {1, 0, 4 * MiB, 1}, {8, -5, 4 * MiB, 1},
      // The pool's stacks count: smaller ones leave room for the eighth.
      {8, 340 * MiB, 1 * MiB, 8}, {8, 340 * MiB, 4 * MiB, 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThreadRoom::ProcessorsForRoom(c.processors, c.room, c.pool_stack), c.want)
        << c.processors << " " << c.room << " " << c.pool_stack;
  }
}

// A process limit of one leaves no room for a thread: the machine's tasks
// count against it.
TEST(SystemInfo, ThreadHeadroomHonoursTheProcessLimit) {
  EXPECT_EQ(AskUnder(RLIMIT_NPROC, 1, ThreadHeadroom), 0);
}

TEST(Runtime, SmallHelpers) {
  auto h = RandomHex(16);
  EXPECT_EQ(h.size(), 32u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(h, RandomHex(16));

  unsigned char buf[8];
  le::Write<uint32_t>(buf, 0x01020304);
  EXPECT_EQ(buf[0], 4);
  EXPECT_EQ(le::U32(buf), 0x01020304u);
  std::string out;
  le::Append<uint16_t>(out, 0xABCD);
  EXPECT_EQ(out, std::string("\xCD\xAB"));

  EXPECT_EQ(Xxh3(""), 0x2D06800538D394C2ull);  // XXH3-64 of empty input
  Xxh3Stream s;
  s.Update("hello ", 6);
  s.Update("world", 5);
  EXPECT_EQ(s.Digest(), Xxh3("hello world"));

  EXPECT_GE(ProcessorCount(), 1);
  EXPECT_GT(AvailableMemoryBytes(), 0);

  CancellationSource cs;
  auto token = cs.Token();
  EXPECT_NO_THROW(token.ThrowIfCancelled());
  cs.Cancel();
  EXPECT_THROW(token.ThrowIfCancelled(), CancelledError);
  EXPECT_FALSE(CancellationToken().IsCancellationRequested());

  // A linked source stops with its parent, but not the other way round.
  CancellationSource parent;
  CancellationSource child(parent.Token());
  CancellationSource grandchild(child.Token());
  child.Cancel();
  EXPECT_FALSE(parent.Token().IsCancellationRequested());
  EXPECT_TRUE(grandchild.Token().IsCancellationRequested());
  CancellationSource other(parent.Token());
  EXPECT_FALSE(other.Token().IsCancellationRequested());
  parent.Cancel();
  EXPECT_TRUE(other.Token().IsCancellationRequested());
  EXPECT_TRUE(other.IsCancellationRequested());
  EXPECT_FALSE(CancellationSource(CancellationToken()).IsCancellationRequested());
}

}  // namespace
}  // namespace tarnik
