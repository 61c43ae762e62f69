// Runs of the built zkt in a process that may start only a few threads, as
// under ulimit -u (which counts every thread of all the user's processes,
// so the room can be small and change at any moment). A thread that cannot
// start leaves its work to the threads that did, or to the thread that
// wanted it: every run gives its whole result, with the same output and the
// same words, on as few threads of its own as none, and a first search of a
// bundle on one (its files are read on a thread of their own). With fewer it
// ends with a "zkt: cannot start a thread" line and exit code 2. It never
// aborts or hangs, and it leaves nothing behind but what a run that
// succeeds leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixtures.h"
#include "tests/e2e/e2e_runner.h"

namespace tarnik::e2e {
namespace {

std::string Log(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    text += "2024-01-01T00:00:" + std::to_string(i % 60) + " host" + std::to_string(i % 5) +
            (i % 40 == 0 ? " ERROR code=" + std::to_string(i % 7) : " info ok " + std::to_string(i)) + "\n";
  }
  return text;
}

std::set<std::string> Entries(const ZktRunner& zkt) {
  std::set<std::string> names;
  for (const char* folder : {"work", "tmp"}) {
    for (const auto& entry : std::filesystem::directory_iterator(zkt.Dir() / folder)) {
      names.insert(std::string(folder) + "/" + entry.path().filename().string());
    }
  }
  return names;
}

struct Scenario {
  const char* name;
  // Run before, without a limit (an existing container, say).
  std::vector<std::string> before;
  std::vector<std::string> args;
  // The fewest threads besides the main one that the run needs.
  int fewest = 0;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

// The code and standard error; standard output is compared on its own.
std::string Outline(const ZktResult& result) {
  return "code " + std::to_string(result.Code) + ", " + std::to_string(result.Out.size()) + " bytes out, stderr:\n" +
         result.Err;
}

// Standard error without the times it reports.
std::string WithoutTimes(const std::string& text) {
  static const std::regex seconds(R"([0-9][0-9./]*s\b)");
  return std::regex_replace(text, seconds, "#s");
}

class ThreadLimit : public ::testing::TestWithParam<Scenario> {};

TEST_P(ThreadLimit, RunsOnTheThreadsItCanStart) {
  const Scenario& scenario = GetParam();
  const std::string log = Log(40000);
  const auto prepare = [&](ZktRunner& zkt) {
    zkt.Write("app.log", log);
    zkt.Write("app.log.gz", Packed(log));
    zkt.Write("more.log", Log(3000));
    if (!scenario.before.empty()) {
      ASSERT_EQ(zkt.Run(scenario.before).Code, 0);
    }
  };
  ZktRunner reference_zkt;
  prepare(reference_zkt);
  const ZktResult reference = reference_zkt.Run(scenario.args);
  ASSERT_EQ(reference.Code, 0) << Outline(reference);
  const std::set<std::string> left_by_success = Entries(reference_zkt);

  // A run planned for one processor wants 11 threads, for two 14.
  for (int cap : {0, 1, 2, 3, 7, 11, 14}) {
    SCOPED_TRACE("threads " + std::to_string(cap));
    ZktRunner zkt;
    prepare(zkt);
    ZktRunOptions options;
    options.MaxThreads = cap;
    options.DeadlineSeconds = 120;
    const ZktResult result = zkt.Run(scenario.args, options);
    if (cap >= scenario.fewest) {
      EXPECT_EQ(result.Code, reference.Code) << Outline(result);
      EXPECT_TRUE(result.Out == reference.Out) << Outline(result);
      EXPECT_EQ(WithoutTimes(result.Err), WithoutTimes(reference.Err));
    } else {
      // What it said before it stopped, and why it stopped.
      const std::string refused =
          "zkt: cannot start a thread (Resource temporarily unavailable): the process has reached its limit on "
          "threads or memory\n";
      EXPECT_EQ(result.Code, 2) << Outline(result);
      EXPECT_EQ(result.Out, "");
      ASSERT_TRUE(result.Err.ends_with(refused)) << Outline(result);
      const std::string before = result.Err.substr(0, result.Err.size() - refused.size());
      EXPECT_TRUE(WithoutTimes(reference.Err).starts_with(WithoutTimes(before))) << Outline(result);
    }
    const std::set<std::string> left = Entries(zkt);
    EXPECT_TRUE(std::includes(left_by_success.begin(), left_by_success.end(), left.begin(), left.end()))
        << "left behind: " << ::testing::PrintToString(left);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ThreadLimit,
    ::testing::Values(Scenario{"FirstSearch", {}, {"app.log", "ERROR"}},
                      Scenario{"FirstSearchOfAGzipFile", {}, {"app.log.gz", "ERROR"}},
                      Scenario{"FirstSearchOfABundle", {}, {"app.log,app.log.gz,more.log", "ERROR"}, 1},
                      Scenario{"SearchOfABundleThatExists",
                               {"app.log,app.log.gz,more.log", "ERROR"},
                               {"app.log,app.log.gz,more.log", "ERROR"}},
                      Scenario{"Convert", {}, {"convert", "app.log"}},
                      Scenario{"ConvertOfAGzipFile", {}, {"convert", "app.log.gz"}},
                      Scenario{"Search", {"convert", "app.log"}, {"app.log", "ERROR"}},
                      Scenario{"StreamedToAFile", {"convert", "app.log"}, {"app.log", "host", "-out", "hits.txt"}},
                      Scenario{"Tally", {"convert", "app.log"}, {"app.log", "ERROR", "-uniq", "code=(\\d)"}},
                      Scenario{"Extract", {"convert", "app.log"}, {"app.log.tnkz", "-extract", "-out", "back.log.gz"}},
                      Scenario{"Replace",
                               {"convert", "app.log"},
                               {"app.log", "ERROR", "-replace", "FAULT", "-out", "fixed.log"}}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnik::e2e
