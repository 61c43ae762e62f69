// Runs of the built zkt under an address-space limit (ulimit -v), which
// counts everything the process maps: its program and libraries, thread
// stacks, heap reservations and file maps, used or not. Across a ladder of
// limits a run that passes under one passes under every higher one, with
// the output of a run without a limit, and a run repeated under one limit
// gives the same result. A run that truly cannot fit says that the limit is
// what it ran into, naming its size, whatever its hits.
//
// The ladder stands on the smallest limit under which zkt starts at all on
// this machine (its libraries alone take some 50 MiB): its low rungs leave
// a run no room beside that, its high ones more than a search of these few
// megabytes needs on any number of processors.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "runtime/number_format.h"
#include "tests/e2e/e2e_fixtures.h"
#include "tests/e2e/e2e_runner.h"

namespace tarnik::e2e {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// A log of about 3.4 MB with some 3,000 ERROR lines among requests.
const std::string& Log() {
  static const std::string text = [] {
    std::string out;
    for (int i = 0; i < 40000; ++i) {
      out += "2024-01-01T00:" + std::to_string(i / 60 % 60) + ":" + std::to_string(i % 60) + " host" +
             std::to_string(i % 5) + " ";
      if (i % 13 == 0) {
        out += "ERROR code=" + std::to_string(i % 7) + " failed to open /var/data/file" + std::to_string(i) + ".dat\n";
      } else {
        out += "info request ok id=" + std::to_string(i) + " path=/api/v1/items/" + std::to_string(i * 7) +
               " took " + std::to_string(i % 300) + "ms\n";
      }
    }
    return out;
  }();
  return text;
}

const std::string& PackedLog() {
  static const std::string packed = Packed(Log());
  return packed;
}

std::string WithoutTimes(const std::string& text) {
  static const std::regex seconds(R"([0-9][0-9./]*s\b)");
  static const std::regex seconds_ja("[0-9][0-9./]* 秒");
  return std::regex_replace(std::regex_replace(text, seconds, "#s"), seconds_ja, "# 秒");
}

std::string Outline(const ZktResult& result) {
  return "code " + std::to_string(result.Code) + ", " + std::to_string(result.Out.size()) + " bytes out, stderr:\n" +
         result.Err;
}

// The smallest limit, to the MiB, under which `zkt --version` runs.
uint64_t Floor() {
  static const uint64_t floor = [] {
    ZktRunner zkt;
    const auto starts = [&zkt](uint64_t mib) {
      ZktRunOptions options;
      options.AddressSpaceLimit = mib * kMiB;
      return zkt.Run({"--version"}, options).Code == 0;
    };
    uint64_t low = 8, high = 1024;  // zkt does not start under `low`, does under `high`
    if (!starts(high)) return uint64_t{0};
    while (high - low > 1) {
      const uint64_t middle = (low + high) / 2;
      (starts(middle) ? high : low) = middle;
    }
    return high;
  }();
  return floor;
}

struct Scenario {
  const char* name;
  // Run before, without a limit (an existing container, say).
  std::vector<std::string> before;
  std::vector<std::string> args;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

class AddressSpace : public ::testing::TestWithParam<Scenario> {
 protected:
  // A fresh folder with the inputs, and what `before` leaves.
  static std::unique_ptr<ZktRunner> Prepared(const Scenario& scenario, bool japanese = false) {
    auto zkt = std::make_unique<ZktRunner>();
    zkt->SetJapanese(japanese);
    zkt->Write("app.log", Log());
    zkt->Write("app.log.gz", PackedLog());
    zkt->Write("small.log", Log().substr(0, 500'000));
    if (!scenario.before.empty()) {
      EXPECT_EQ(zkt->Run(scenario.before).Code, 0);
    }
    return zkt;
  }

  static ZktResult RunUnder(const Scenario& scenario, uint64_t limit, bool japanese = false) {
    auto zkt = Prepared(scenario, japanese);
    ZktRunOptions options;
    options.AddressSpaceLimit = limit;
    options.DeadlineSeconds = 120;
    return zkt->Run(scenario.args, options);
  }

  static std::string LimitLine(uint64_t limit, bool japanese) {
    const std::string mb = FormatN0(static_cast<int64_t>(limit >> 20));
    if (japanese) {
      return "zkt: この実行にはアドレス空間が足りません（このプロセスの上限 " + mb +
             " MB、ulimit -v）。上限を上げるか、-limit N や -head N で件数を絞ってください\n";
    }
    return "zkt: not enough address space for this run (the limit of this process: " + mb +
           " MB, ulimit -v). Raise the limit, or narrow it with -limit N or -head N\n";
  }
};

TEST_P(AddressSpace, PassesFromSomeLimitOnAndAlwaysAlike) {
  const Scenario& scenario = GetParam();
  const uint64_t floor = Floor();
  ASSERT_GT(floor, 0u) << "zkt does not start under 1 GiB of address space";
  const ZktResult reference = Prepared(scenario)->Run(scenario.args);
  ASSERT_EQ(reference.Code, 0) << Outline(reference);

  // MiB above the floor: the low rungs leave no room for any run, the high
  // ones room for every one of these.
  const std::vector<uint64_t> rungs = {2, 4, 64, 96, 128, 192, 256, 384, 512, 768};
  std::optional<uint64_t> passed_at;
  for (const uint64_t rung : rungs) {
    const uint64_t limit = (floor + rung) * kMiB;
    SCOPED_TRACE("ulimit -v " + std::to_string(limit / 1024) + " (floor + " + std::to_string(rung) + " MiB)");
    const ZktResult first = RunUnder(scenario, limit);
    const ZktResult again = RunUnder(scenario, limit);
    EXPECT_EQ(again.Code, first.Code) << Outline(again);
    EXPECT_TRUE(again.Out == first.Out);
    EXPECT_EQ(WithoutTimes(again.Err), WithoutTimes(first.Err));
    if (first.Code == 0) {
      if (!passed_at) passed_at = rung;
      EXPECT_TRUE(first.Out == reference.Out) << Outline(first);
      EXPECT_EQ(WithoutTimes(first.Err), WithoutTimes(reference.Err));
    } else {
      EXPECT_FALSE(passed_at) << "passed under floor + " << *passed_at << " MiB, fails higher: " << Outline(first);
      EXPECT_EQ(first.Code, 2) << Outline(first);
      EXPECT_EQ(first.Out, "");
      // What it said before it stopped, and the limit as the reason.
      const std::string line = LimitLine(limit, false);
      if (first.Err.ends_with(line)) {
        const std::string before = first.Err.substr(0, first.Err.size() - line.size());
        EXPECT_TRUE(WithoutTimes(reference.Err).starts_with(WithoutTimes(before))) << Outline(first);
      } else {
        ADD_FAILURE() << "not the limit's line: " << Outline(first);
      }
    }
  }
  EXPECT_EQ(passed_at, std::optional<uint64_t>(64)) << "the ladder no longer brackets this run's needs";
}

// A run that cannot fit says so in the language of the run.
TEST_P(AddressSpace, WhatCannotFitNamesTheLimitInJapanese) {
  const Scenario& scenario = GetParam();
  const uint64_t floor = Floor();
  ASSERT_GT(floor, 0u);
  const uint64_t limit = (floor + 2) * kMiB;
  const ZktResult result = RunUnder(scenario, limit, true);
  EXPECT_EQ(result.Code, 2) << Outline(result);
  EXPECT_TRUE(result.Err.ends_with(LimitLine(limit, true))) << Outline(result);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, AddressSpace,
    ::testing::Values(Scenario{"FirstSearch", {}, {"app.log", "ERROR"}},
                      Scenario{"FirstSearchOfAGzipFile", {}, {"app.log.gz", "ERROR"}},
                      Scenario{"FirstSearchOfABundle", {}, {"app.log,app.log.gz,small.log", "ERROR"}},
                      Scenario{"SearchOfAContainer", {"app.log", "ERROR"}, {"app.log", "ERROR"}},
                      Scenario{"EveryLineOfAContainer", {"app.log", "ERROR"}, {"app.log", "o", "-limit", "0"}}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnik::e2e
