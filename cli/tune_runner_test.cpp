/*
 * Checks the tuning arithmetic with scripted speeds instead of a clock, so the recommendation, the
 * spread and the report wording can be compared exactly. The scripted scans tell warm-up, ladder
 * and closing runs apart by counting calls, so they also pin the order in which Run calls its
 * scan. The report tests bypass Run and hand made-up results straight to Format.
 */
#include "cli/tune_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "app/scoped_environment_test_support.h"
#include "runtime/scratch_dir.h"

namespace tarnik::qor::cli {
namespace {

using Row = TuneRunner::Row;

// The cases 3 and 10 put n between two powers, and 100 shows that n itself stays in the ladder
// even above 64. For 3 the four extra counts are 4, 8, 16 and 32.
TEST(TuneRunner, Ladder) {
  const std::map<int32_t, std::vector<int32_t>> cases = {
      {8, {1, 2, 4, 8, 16, 32, 64}},
      {10, {1, 2, 4, 8, 10, 16, 32, 64}},
      {1, {1, 2, 4, 8, 16}},
      {100, {1, 2, 4, 8, 16, 32, 64, 100}},
      {64, {1, 2, 4, 8, 16, 32, 64}},
      {3, {1, 2, 3, 4, 8, 16, 32}},
  };
  for (const auto& [n, ladder] : cases) EXPECT_EQ(TuneRunner::Ladder(n), ladder) << n;
}

TEST(TuneRunner, MemoryBudgetIsHalfWithinBounds) {
  constexpr int64_t kMiB = 1'048'576;
  // Half of 100 MiB is 50, raised to the floor of 256; half of 3000 is 1500 and stays; half of 64
  // GiB is 32 GiB, cut to 4.
  EXPECT_EQ(TuneRunner::MemoryBudget(100 * kMiB), 256 * kMiB);
  EXPECT_EQ(TuneRunner::MemoryBudget(3000 * kMiB), 1500 * kMiB);
  EXPECT_EQ(TuneRunner::MemoryBudget(64 * 1024 * kMiB), 4096 * kMiB);
}

// A scan that answers from a script: the speed for each thread count, and
// for the single-thread runs before and after the ladder.
struct Script {
  std::map<int32_t, double> speeds;
  double first = 0;
  double last = 0;
  int calls = 0;
  std::vector<int64_t> bytes_seen;

  // The returned function points back at this Script, which must outlive it. Each Script serves
  // one run, because the call count is not reset.
  TuneRunner::ScanFunction Scan(size_t ladder_size) {
    return [this, ladder_size](const std::string&, int64_t bytes, int32_t threads, const CancellationToken&) {
      bytes_seen.push_back(bytes);
      const int call = calls++;
      // For a ladder of 7 counts with 3 runs each, calls 0 and 1 give the first speed, calls 2 to
      // 22 the ladder speeds and call 23 the last.
      if (call < 2) return first;                                                    // warm-up, first
      if (call >= 2 + static_cast<int>(ladder_size) * TuneRunner::kRuns) return last;  // last
      return speeds.at(threads);
    };
  }
};

// The ladder size has to come from the same ceiling that Run gets, or the script would mistake a
// ladder run for the closing one.
TuneRunner::Result RunScript(Script& script, int32_t ceiling, const std::string& sample) {
  return TuneRunner::Run(sample, ceiling, {}, {}, script.Scan(TuneRunner::Ladder(ceiling).size()));
}

TEST(TuneRunner, RecommendsTheFirstCountWithin95PercentOfTheBest) {
  ScratchDir dir;
  const std::string sample = dir.Write("s.log", std::string(5000, 'x'));
  // Only counts up to the ceiling of 8 compete, so the 9.0 speeds are ignored. The best is 2.05
  // and 95 % of it is 1.9475: 1.90 falls short, and 2.00 at 4 threads is the first to pass.
  Script script{{{1, 1.00}, {2, 1.90}, {4, 2.00}, {8, 2.05}, {16, 9.0}, {32, 9.0}, {64, 9.0}}, 1.0, 1.0, 0, {}};
  const TuneRunner::Result r = RunScript(script, 8, sample);
  EXPECT_EQ(r.Recommended, 4);
  EXPECT_FALSE(r.AllSame);
  EXPECT_FALSE(r.Busy);
  EXPECT_EQ(r.MeasuredBytes, 5000);
  EXPECT_FALSE(r.DiskGbPerSec);  // far below 128 MiB
  EXPECT_TRUE(r.OnMemory);
  ASSERT_EQ(r.Rows.size(), 7u);
  EXPECT_EQ(r.Rows[3], (Row{8, 2.05, 0}));
  for (int64_t bytes : script.bytes_seen) EXPECT_EQ(bytes, 5000);
}

TEST(TuneRunner, OneThreadNearTheBestMeansAllTheSame) {
  ScratchDir dir;
  const std::string sample = dir.Write("s.log", "x\n");
  // One thread reaches 90 % of the best, short of the 95 % mark, yet 1 is expected: the
  // all-the-same verdict is looser and decides the recommendation.
  Script script{{{1, 0.9}, {2, 1.0}, {4, 1.0}, {8, 1.0}, {16, 1.0}, {32, 1.0}, {64, 1.0}}, 2.0, 1.4, 0, {}};
  const TuneRunner::Result r = RunScript(script, 8, sample);
  EXPECT_TRUE(r.AllSame);
  EXPECT_EQ(r.Recommended, 1);
  EXPECT_TRUE(r.Busy);  // 2.0 before and 1.4 after: 30 % > 25 %
}

TEST(TuneRunner, SpreadIsHalfTheRangeOverTheMedian) {
  ScratchDir dir;
  const std::string sample = dir.Write("s.log", "x\n");
  int call = 0;
  const double runs[] = {1.0, 3.0, 2.0};
  TuneRunner::ScanFunction scan = [&](const std::string&, int64_t, int32_t threads, const CancellationToken&) {
    ++call;
    // Calls 1 to 5 are the warm-up, the first run and three runs at 1 thread, so 2 threads get
    // calls 6 to 8 and indexes 0 to 2. Alternating between counts would break this indexing.
    return threads == 2 && call > 2 ? runs[(call - 3 - 3) % 3] : 1.0;
  };
  const TuneRunner::Result r = TuneRunner::Run(sample, 1, {}, {}, scan);
  ASSERT_EQ(r.Rows.size(), 5u);
  EXPECT_EQ(r.Rows[1].GbPerSec, 2.0);
  // The median of 1, 2 and 3 is 2 and half the range is 1, hence 50 %.
  EXPECT_EQ(r.Rows[1].SpreadPercent, 50.0);
  EXPECT_EQ(r.Recommended, 1);  // 2 threads is beyond the ceiling of 1
}

TEST(TuneRunner, AnEmptySampleIsRefused) {
  ScratchDir dir;
  try {
    TuneRunner::Run(dir.Write("empty.log", ""), 2, {}, {}, [](auto&&...) { return 1.0; });
    FAIL() << "no error";
  } catch (const InvalidDataError& e) {
    EXPECT_STREQ(e.what(), "測る中身がありません（ファイルが空です）");
  }
}

TEST(TuneRunner, ThePlainScanReadsTheFileOnEveryCount) {
  ScratchDir dir;
  // Lines of 31 bytes add up to 300,018, so the 300,000 bytes scanned end inside the last line.
  std::string text;
  while (text.size() < 300'000) text += "2026-09-22T00:00:00Z INFO line\n";
  const std::string sample = dir.Write("s.log", text);
  for (int32_t threads : {1, 3, 8}) EXPECT_GT(TuneRunner::ScanPlain(sample, 300'000, threads, {}), 0.0);
  EXPECT_THROW(TuneRunner::ScanPlain(dir / "missing.log", 10, 2, {}), IoError);
}

TEST(TuneRunner, AGeneratedSampleIsRemovedWhenTheRunIsCancelled) {
  ScratchDir dir;
  app::ScopedEnvironment environment({"TMPDIR"});
  // A generated sample lands in the scratch directory, where the emptiness check below would find
  // a leftover.
  environment.Set("TMPDIR", dir.Path().c_str());
  CancellationSource cancel;
  cancel.Cancel();
  EXPECT_THROW(TuneRunner::Run(std::nullopt, 2, {}, cancel.Token()), CancelledError);
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TuneRunner::Result Example() {
  TuneRunner::Result r;
  // A spread of 0.5 must print as 1 %, whereas printf's usual rounding of halves to even would
  // give 0.
  r.Rows = {{1, 1.0, 2.4}, {2, 1.9, 0.5}, {4, 2.0, 10.0}, {8, 2.05, 1.0}, {16, 2.1, 0}, {32, 2.0, 0}, {64, 1.5, 0}};
  r.Recommended = 4;
  // Measured bytes equal to the memory budget bring out the "trimmed" note.
  r.MeasuredBytes = 536'870'912;
  r.MemoryBudget = 536'870'912;
  r.OnMemory = true;
  return r;
}

TEST(TuneRunner, FormatsTheReport) {
  EXPECT_EQ(TuneRunner::Format(Example(), false, "big.log", 8, "plain scan"),
            "  Target: the first 0.5 GiB of big.log / 3 runs each\n"
            "  Assumed to fit in memory: 0.5 GiB (the measured span was trimmed to this)\n"
            "  Logical processors: 8\n"
            "  Measured: plain scan\n"
            "\n"
            "   threads    speed       spread\n"
            "         1    1.00 GB/s   ± 2%\n"
            "         2    1.90 GB/s   ± 1%\n"
            "         4    2.00 GB/s   ±10%  <- recommended\n"
            "         8    2.05 GB/s   ± 1%  <- no further gain\n"
            "  -- beyond the logical processors (reference: is it really flat?) --\n"
            "        16    2.10 GB/s   ± 0%\n"
            "        32    2.00 GB/s   ± 0%\n"
            "        64    1.50 GB/s   ± 0%\n"
            "\n"
            "  Recommended: 4 (the medium speed could not be measured)\n");
  TuneRunner::Result busy = Example();
  busy.Busy = true;
  busy.OnMemory = false;
  busy.DiskGbPerSec = 1.5;
  busy.MemoryBudget = 1'073'741'824;
  // The budget of 1 GiB now exceeds the 0.5 GiB measured, so the trimmed note goes, and the empty
  // scan label drops its line.
  EXPECT_EQ(TuneRunner::Format(busy, true, "一時ファイル", 8, ""),
            "  対象: 一時ファイル の先頭 0.5 GiB ／ 各3回\n"
            "  メモリに載ると見た大きさ: 1.0 GiB\n"
            "  論理プロセッサ: 8\n"
            "\n"
            "   スレッド   速度        ばらつき\n"
            "         1    1.00 GB/s   ± 2%\n"
            "         2    1.90 GB/s   ± 1%\n"
            "         4    2.00 GB/s   ±10%  ← 勧める本数\n"
            "         8    2.05 GB/s   ± 1%  ← 頭打ち\n"
            "  ── ここから先は論理プロセッサ超え（参考・本当に頭打ちかの確認） ──\n"
            "        16    2.10 GB/s   ± 0%\n"
            "        32    2.00 GB/s   ± 0%\n"
            "        64    1.50 GB/s   ± 0%\n"
            "\n"
            "  ※ 測っている間に速さが揺れました。ほかの処理が走っていないときに測り直してください\n"
            "  ※ 測った範囲がメモリに載りませんでした。これは<媒体律速>の値で、スレッド数を増やしても伸びません。\n"
            "     メモリに載る大きさのファイルで測り直すと、CPU 側の伸び方が分かります\n"
            "  勧める本数: 4（媒体は 1.50 GB/s・参考。実際の検索は媒体の速さで頭打ちになります）\n");
}

TEST(TuneRunner, FormatsTheVerdictOfAMachineWhereThreadsDoNotMatter) {
  TuneRunner::Result r;
  r.Rows = {{1, 2.0, 0}, {2, 2.1, 0}};
  r.Recommended = 1;
  r.AllSame = true;
  r.OnMemory = true;
  r.MeasuredBytes = 1000;
  r.DiskGbPerSec = 1.0;
  const std::string english = TuneRunner::Format(r, false, "x", 2, "");
  EXPECT_NE(english.find("\n  On this machine the thread count does not matter (any value behaves the same).\n"
                         "  (the medium reads at 1.00 GB/s — the scan is faster than that, so the limit is the "
                         "CPU/memory side)\n"),
            std::string::npos)
      << english;
  // Only the medium's speed changes: at 1.0 the scan's 2.0 was clearly faster and the CPU side was
  // the limit, at 2.0 they are level and the medium is.
  r.DiskGbPerSec = 2.0;
  const std::string japanese = TuneRunner::Format(r, true, "x", 2, "");
  EXPECT_NE(japanese.find("  この機械では、スレッド数を増やしても変わりません（どれでも同じです）\n"
                          "  （媒体は 2.00 GB/s・参考。走査は媒体と同じくらいなので、媒体で頭打ちです）\n"),
            std::string::npos)
      << japanese;
  EXPECT_EQ(english.find("Assumed"), std::string::npos);  // no budget, no line
}

}  // namespace
}  // namespace tarnik::qor::cli
